#pragma once
// Small services that other subsystems call from the entry layer: text cleaning, line and word
// splitting, grind reconciler helpers, safe-removal roots, the OpenRouter guardrail reader, the
// API-session origin names, config.yaml discovery and the GC scan-queue item writer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "strict_json/reader.hpp"

namespace dorv::transcript {
// Every Unicode White_Space character becomes one space; other control characters (below 32,
// 127 to 159) are dropped; runs are not collapsed. Invalid UTF-8 bytes are kept as they are.
std::string clean_text(std::string_view text);
}  // namespace dorv::transcript

namespace dorv::do_prompt {
// Lines end at "\n" (a "\r" before it dropped); a last line without "\n" counts.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};
// The next line that is not blank, untrimmed.
std::optional<std::string_view> next_nonblank_line(LineReader& lines);
}  // namespace dorv::do_prompt

namespace dorv::grind_scripts {
// Pieces between separators (whitespace, quotes, parentheses, ";" and the backtick); pieces may
// be empty.
std::vector<std::string_view> split_words(std::string_view text);
}  // namespace dorv::grind_scripts

namespace dorv::grind_reconcile {
std::set<std::uint64_t> issue_numbers(const std::vector<nlohmann::json>& items);
std::set<std::uint64_t> flagged_numbers(const std::vector<std::pair<std::uint64_t, bool>>& entries);
struct CommentRecord {
  std::string body;
  std::optional<std::int64_t> created_at_ms;
};
// `parse_time` reads `createdAt`; none leaves the time absent.
std::vector<CommentRecord> comment_records(
    const std::vector<nlohmann::json>& comments,
    std::optional<std::int64_t> (*parse_time)(std::string_view));
std::vector<std::string> parent_query_aliases(const std::vector<std::uint64_t>& numbers);
std::vector<std::string> issue_refs(const std::set<std::uint64_t>& numbers);
}  // namespace dorv::grind_reconcile

namespace dorv::rm_tool {
std::vector<std::filesystem::path> root_unless_containing(
    const std::optional<std::filesystem::path>& candidate,
    const std::optional<std::filesystem::path>& reference);
}  // namespace dorv::rm_tool

namespace dorv::openrouter_catalog {
struct GuardrailError {
  std::string reason;
  std::optional<std::string> configure_url;
  friend bool operator==(const GuardrailError&, const GuardrailError&) = default;
};
std::optional<GuardrailError> read_guardrail_error(const nlohmann::json& value);
}  // namespace dorv::openrouter_catalog

namespace dorv::daemon::api_session_lifecycle {
enum class SessionOrigin { Cli, Mcp, Daemon, Test, Unknown };
std::string_view session_origin_name(SessionOrigin origin);
// Exact names; anything else is the reader's unknown-variant error.
strict_json::Result<SessionOrigin> session_origin_from_name(std::string_view name);
strict_json::Status deserialize_session_origin(strict_json::Reader& r, SessionOrigin& out);
}  // namespace dorv::daemon::api_session_lifecycle

namespace dorv::settings_change {
// `config.yaml` in each candidate folder that holds one as a regular file, each path once, in
// candidate order, with its candidate's flag.
std::vector<std::pair<std::filesystem::path, bool>> existing_config_yaml_files(
    const std::vector<std::pair<std::filesystem::path, bool>>& candidates);
}  // namespace dorv::settings_change

namespace dorv::gc_scan_queue {
struct ScanItem {
  std::string repo_root;
  std::int32_t timeouts = 0;
  std::vector<std::string> paths;
};
std::string write_item(const ScanItem& item);
}  // namespace dorv::gc_scan_queue
