#pragma once
// The agent's transcript (one JSON event per line, as Claude Code writes it) read for the
// session history: the main conversation chain from the latest leaf back through parent links,
// its model, title, compact checkpoints and token estimate, and one-line renderings. The file is
// streamed line by line under size caps; nothing is written.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/session_history/index.hpp"

namespace dorv::session_history::transcript {

struct TranscriptEntry {
  std::string entry_type;
  std::optional<std::string> uuid;
  std::optional<std::string> parent_uuid;
  std::optional<std::string> subtype;
  std::optional<std::string> timestamp;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> summary;
  std::optional<std::string> leaf_uuid;
  // None when absent; held behind a pointer so this header needs only the forward declaration.
  std::shared_ptr<const nlohmann::json> content;
  bool is_compact_summary = false;
  bool is_sidechain = false;
  bool is_meta = false;
};
using Chain = std::vector<const TranscriptEntry*>;

struct CompactCheckpoint {
  std::string uuid;
  std::string summary;
  std::optional<std::string> timestamp;
  std::uint64_t chain_index = 0;
  friend bool operator==(const CompactCheckpoint&, const CompactCheckpoint&) = default;
};

struct SessionEntryDetail {
  SessionEntry entry;
  std::vector<CompactCheckpoint> checkpoints;
  std::uint64_t tokens_since_compact = 0;
};

struct Parsed {
  std::vector<TranscriptEntry> entries;
  std::uint64_t skipped = 0;
};

// Caps of one read: a bigger file is an error; a longer line is skipped and counted.
struct Caps {
  std::uint64_t max_file_bytes = 512ull * 1024 * 1024;
  std::size_t max_line_bytes = 32 * 1024 * 1024;
};
// The error names the file; a file that is not UTF-8 is an error too.
common::Result<Parsed> read_transcript_file(const std::filesystem::path& path, Caps caps = {});
Parsed parse_transcript_lines(std::string_view text);
std::optional<TranscriptEntry> parse_transcript_entry(const nlohmann::json& value);

std::unordered_map<std::string_view, const TranscriptEntry*> index_entries_by_uuid(
    const std::vector<TranscriptEntry>& entries);
Chain main_chain(const std::vector<TranscriptEntry>& entries);
std::optional<std::string> latest_chain_model(const std::vector<TranscriptEntry>& entries);
std::optional<std::string> summary_title(const std::vector<TranscriptEntry>& entries);
std::optional<std::string> first_user_prompt(const Chain& chain);
std::optional<std::string> first_prompt_title(const std::vector<TranscriptEntry>& entries,
                                              std::size_t max_chars);
std::string shorten_title(std::string_view text, std::size_t max_chars);
std::string content_text(const nlohmann::json& content);
// The entry's content, null when it has none.
const nlohmann::json& content_of(const TranscriptEntry& entry);
std::vector<CompactCheckpoint> compact_checkpoints(const Chain& chain);
std::uint64_t tokens_since_last_compact(const std::vector<TranscriptEntry>& entries);
// Bytes divided by 3, rounded up.
std::uint64_t estimate_tokens(std::string_view text);
std::optional<std::string> render_entry_line(const TranscriptEntry& entry);
// The timestamp of the file's last line that has one.
std::optional<std::string> last_timestamp(const std::vector<TranscriptEntry>& entries);

Route route_for_model(const std::optional<std::string>& model);
std::optional<SessionEntry> summarize_transcript_for_cwd(const std::filesystem::path& path,
                                                         std::string_view key);
std::optional<SessionEntryDetail> load_session_detail(const SessionEntry& entry);

}  // namespace dorv::session_history::transcript
