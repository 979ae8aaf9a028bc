#pragma once
// The session history of each working directory: one small JSON index per directory key in the
// state directory's "session-history" folder, changed only under its own lock file, so that hooks,
// launches and imports storing at once never lose an entry. Also the identity of a new agent
// session and the token budget of a recovered one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "core/launch_plan/records.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::session_history {

using launch_plan::Route;

struct Lineage {
  std::string recovered_from;
  std::optional<std::string> checkpoint;
  std::uint64_t truncated_tokens = 0;
  friend bool operator==(const Lineage&, const Lineage&) = default;
};

struct SessionEntry {
  std::string session_id;
  std::string transcript_path;  // empty for sessions without a transcript
  Route route;
  bool route_inferred = false;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> last_activity;
  std::uint64_t compact_checkpoints = 0;
  std::optional<Lineage> lineage;
  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

struct CwdIndex {
  std::uint32_t version = 1;
  std::string cwd;
  bool imported = false;
  std::vector<SessionEntry> sessions;
  friend bool operator==(const CwdIndex&, const CwdIndex&) = default;
};

strict_json::Status read_json(strict_json::Reader& r, Lineage& v);
void write_json(strict_json::Writer& w, const Lineage& v);
strict_json::Status read_json(strict_json::Reader& r, SessionEntry& v);
void write_json(strict_json::Writer& w, const SessionEntry& v);
strict_json::Status read_json(strict_json::Reader& r, CwdIndex& v);
void write_json(strict_json::Writer& w, const CwdIndex& v);

// The directory key: the canonical path (the given one when it cannot be resolved), as text with
// invalid sequences replaced, without a verbatim "\\?\" prefix. Case is kept: two folders that
// differ only in case are two folders here.
std::string normalize_cwd_key(const std::filesystem::path& dir);
std::filesystem::path history_dir(const std::filesystem::path& state);
// "<first 16 bytes of SHA-256 of the key, hex>.json" in the history folder.
std::filesystem::path cwd_index_path(const std::filesystem::path& state, std::string_view key);
// Anything unreadable, or an index of another key, reads as a new empty index of this key.
CwdIndex load_cwd_index(const std::filesystem::path& state, std::string_view key);
common::Result<void, common::IoError> upsert_session_entry(const std::filesystem::path& state,
                                                           std::string_view key,
                                                           SessionEntry entry);
// Stores them all in one locked update and marks the index imported.
common::Result<void, common::IoError> upsert_session_entries(const std::filesystem::path& state,
                                                             std::string_view key,
                                                             std::vector<SessionEntry> entries);
void merge_session_entry(CwdIndex& index, SessionEntry entry);
// Newest `last_activity` first (byte order), entries without one last; stable.
std::vector<const SessionEntry*> sessions_by_recency(const CwdIndex& index);
std::string render_cwd_index(const CwdIndex& index);

// A version-4 UUID in lower-case hex; the error "could not allocate a provider session identity".
common::Result<std::string> new_session_uuid();
// Half of a known context window, else 100000 tokens.
std::uint64_t recovery_budget(std::optional<std::uint32_t> context_window);

}  // namespace dorv::session_history
