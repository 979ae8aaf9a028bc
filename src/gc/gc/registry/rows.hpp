/*
 * Holds the registry's data as plain structs that own their strings and compare member by member,
 * so a record can be copied or sent without a tie to its source. Tracked entries and repository
 * visits each come in two shapes: the row leaves out what identifies it, and the listing form adds
 * that back. The `read_json` and `write_json` overloads handle one record within a larger
 * document, while the functions with a `_json` suffix handle a complete text. `TrackedEntry` is
 * the only record here without either.
 */
#pragma once
// The records of the GC registry: the stored rows (`TrackedRow`, `CreatedEntry`, `RepoVisitRow`)
// and the listing rows that replies carry (`TrackedEntry`, `ListRow`, `RepoVisit`). Written
// compactly with every key present in declared order; read in any order, unknown keys skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::gc::registry {

// Does not say which folder it describes: `kind` and `path` must be kept beside it, as
// `TrackedEntry` does.
struct TrackedRow {
  std::int64_t id = 0;
  std::optional<std::string> repo_root;
  std::optional<std::string> branch;
  std::optional<std::string> agent_id;
  std::int64_t created_unix = 0;
  friend bool operator==(const TrackedRow&, const TrackedRow&) = default;
};

// The enumerators are used as indexes into the name table in rows.cpp, so their order and count
// must match it.
enum class CreatedEntryKind { dir, file };

// A ledger record of something that was created. `auto_purge_candidate` accepts only folders that
// have such a record with kind `dir`.
struct CreatedEntry {
  std::string session_id;
  std::string path;
  CreatedEntryKind kind = CreatedEntryKind::dir;
  std::string role;
  std::int64_t created_unix = 0;
  // `dev` and `ino` work as a pair: if both are set, they must equal what `lstat` reports for the
  // folder; if either is missing, the path alone decides.
  std::optional<std::uint64_t> dev;
  std::optional<std::uint64_t> ino;
  std::optional<std::uint32_t> uid;
  friend bool operator==(const CreatedEntry&, const CreatedEntry&) = default;
};

struct RepoVisitRow {
  std::int64_t last_visited_unix = 0;
  std::uint64_t run_count = 0;
  std::string last_cwd;
  friend bool operator==(const RepoVisitRow&, const RepoVisitRow&) = default;
};

// A tracked row as listings return it: kind and path from the key.
struct TrackedEntry {
  std::string kind;
  std::string path;
  std::int64_t id = 0;
  std::optional<std::string> repo_root;
  std::optional<std::string> branch;
  std::optional<std::string> agent_id;
  // Seconds, compared with a cutoff: a row left at 0 counts as older than any positive cutoff.
  std::int64_t created_unix = 0;
  friend bool operator==(const TrackedEntry&, const TrackedEntry&) = default;
};

struct RepoVisit {
  std::string repo_root;
  std::int64_t last_visited_unix = 0;
  std::uint64_t run_count = 0;
  std::string last_cwd;
  friend bool operator==(const RepoVisit&, const RepoVisit&) = default;
};

// One listing line. The disk check uses its `repo_root`, `path` and `created_unix` to find the
// roots to sample.
struct ListRow {
  std::int64_t id = 0;
  std::string kind;
  std::string path;
  std::optional<std::string> repo_root;
  std::optional<std::string> branch;
  std::optional<std::string> agent_id;
  std::int64_t created_unix = 0;
  bool live_locked = false;
  // A fresh row says "reclaimable" both here and in the flag below, with no evaluation time. The
  // two are separate members, so code that changes one must also change the other to keep them in
  // agreement.
  std::string state = "reclaimable";
  std::optional<std::string> reason;
  bool reclaimable = true;
  std::optional<std::int64_t> evaluated_unix;
  friend bool operator==(const ListRow&, const ListRow&) = default;
};

// The view points to a constant name, so it stays valid for the whole run.
std::string_view created_entry_kind_name(CreatedEntryKind k);

// These overloads fill `out` in place and report through the returned status, which must be
// checked before `out` is used.
strict_json::Status read_json(strict_json::Reader& r, TrackedRow& out);
strict_json::Status read_json(strict_json::Reader& r, CreatedEntry& out);
strict_json::Status read_json(strict_json::Reader& r, CreatedEntryKind& out);
strict_json::Status read_json(strict_json::Reader& r, RepoVisitRow& out);
strict_json::Status read_json(strict_json::Reader& r, RepoVisit& out);
strict_json::Status read_json(strict_json::Reader& r, ListRow& out);
void write_json(strict_json::Writer& w, const TrackedRow& v);
void write_json(strict_json::Writer& w, const CreatedEntry& v);
void write_json(strict_json::Writer& w, CreatedEntryKind v);
void write_json(strict_json::Writer& w, const RepoVisitRow& v);
void write_json(strict_json::Writer& w, const RepoVisit& v);
void write_json(strict_json::Writer& w, const ListRow& v);

std::string write_tracked_row_json(const TrackedRow& v);
std::string write_created_entry_json(const CreatedEntry& v);
std::string write_repo_visit_row_json(const RepoVisitRow& v);
std::string write_repo_visit_json(const RepoVisit& v);
std::string write_list_row_json(const ListRow& v);
strict_json::Result<TrackedRow> read_tracked_row_json(std::string_view text);
strict_json::Result<CreatedEntry> read_created_entry_json(std::string_view text);
strict_json::Result<RepoVisitRow> read_repo_visit_row_json(std::string_view text);

// Diagnostic renderings: the record name and every field by name.
std::string debug_render(const ListRow& v);
std::string debug_render(const RepoVisit& v);
std::string debug_render(const CreatedEntry& v);

}  // namespace dorv::gc::registry
