#pragma once
// The pieces of a `loop` launch: task text (GitHub issue or pull request with a cache, a file, or
// the text itself), marker paths, the completion contract, the inbox path, the one-line summary,
// the loop's durations and the wait instruction.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/error.hpp"
#include "core/launch_plan/launch_stop.hpp"

namespace dorv::command::loop_task {

namespace fs = std::filesystem;

// The loop record of a plan: the serialised `LoopMarkers` plus what the runner keeps in memory.
struct LoopRecord {
  std::string done_path;
  std::string blocked_path;
  std::string task;
  fs::path root;
  std::vector<std::string> verifier_argv;
  std::size_t prompt_index = 0;
  std::optional<std::uint32_t> min_iterations;
};

struct TaskTarget {
  enum class Kind { GithubPull, GithubIssue, Number, File, Text } kind = Kind::Text;
  std::string owner, repo;
  std::uint64_t number = 0;
  std::string text;  // the file path or the plain text
};

fs::path loop_dir(const fs::path& root);
fs::path default_done_marker_path(const fs::path& root);
fs::path default_blocked_marker_path(const fs::path& root);
fs::path next_message_path(const fs::path& root);
// The BLOCKED file of a DONE file of the user's own: "BLOCKED." and the DONE file's name, in the
// same folder ("." when it has none); plain "BLOCKED" when the name is empty or not UTF-8.
fs::path blocked_marker_beside(const fs::path& done);
common::Result<fs::path> ensure_loop_dir(const fs::path& root);
void clear_markers(const fs::path& done, const fs::path& blocked);
fs::path github_task_cache_path(const fs::path& root, std::string_view owner, std::string_view repo,
                                std::uint64_t number, bool pull);
std::string strip_front_matter(std::string text);
// One fetched issue or pull request; a field the answer lacks or gives another type is empty.
struct GithubComment {
  std::string author, created_at, body;
};
struct GithubItem {
  std::string url, title, body, state, author, updated_at;
  std::vector<std::string> labels;
  std::vector<GithubComment> comments;
};
std::vector<std::string> collect_label_names(const nlohmann::json& labels);
std::vector<GithubComment> collect_comments(const nlohmann::json& comments);
GithubItem github_item_of(const nlohmann::json& view);
// `gh repo view --json owner,name` of the working directory.
using OwnerAndName = std::pair<std::string, std::string>;
common::Result<OwnerAndName> current_repo_owner_and_name();
// `gh pr view` or `gh issue view` of one item; a non-zero exit or text that is not JSON fails.
common::Result<GithubItem> fetch_github_item(const std::string& owner, const std::string& repo,
                                             std::uint64_t number, bool is_pull);
// The cached snapshot of a fetched issue or pull request.
std::string render_github_task(const GithubItem& item, const std::string& fetched_at);
std::string render_github_task(const nlohmann::json& item, const std::string& fetched_at);
TaskTarget parse_task_target(std::string_view target);

// A task that cannot be had ends the launch with exit code 1 and its "error: ..." line.
using TaskResult = common::Result<std::string, launch_plan::LaunchStop>;
TaskResult load_task_text(const std::string& target, const fs::path& root, bool refresh);
TaskResult fetch_or_cache_github_task(const fs::path& root, const std::string& owner,
                                      const std::string& repo, std::uint64_t number, bool pull,
                                      bool refresh);

std::pair<fs::path, fs::path> loop_marker_paths(const fs::path& root,
                                                const std::optional<std::string>& done);
std::string loop_contract_text(const fs::path& done, const fs::path& blocked,
                               std::optional<std::uint32_t> min_iterations);
LoopRecord build_loop_record(const fs::path& done, const fs::path& blocked,
                             std::optional<std::uint32_t> min_iterations, std::string task,
                             fs::path root, std::size_t prompt_index);
std::string one_line_summary(std::string_view text, std::size_t limit);

common::Result<std::uint64_t> parse_duration(std::string_view text);
common::Result<std::uint64_t> parse_loop_interval(std::string_view text);
// The `--interval` of a loop in seconds (none without one); an invalid value ends the launch.
common::Result<std::optional<std::uint64_t>, launch_plan::LaunchStop> loop_interval(
    const std::optional<std::string>& text);
std::string display_duration(std::uint64_t secs);
std::string loop_wait_text(std::uint64_t secs);

// ---- completion markers ----
struct LoopMarkerPaths {
  fs::path done;
  fs::path blocked;
};
struct MarkerSignal {
  enum class Kind { None, Done, Blocked } kind = Kind::None;
  std::string text;  // the summary or reason, trimmed; may be empty
  friend bool operator==(const MarkerSignal&, const MarkerSignal&) = default;
};
// The marker files: DONE (only when accepted) before BLOCKED; an unreadable file counts empty.
MarkerSignal read_marker_files(const LoopMarkerPaths& paths, bool accept_done);
// One "<<<DORV_LOOP_DONE: ...>>>" or "<<<DORV_LOOP_BLOCKED: ...>>>" line.
MarkerSignal classify_marker_line(std::string_view line, bool accept_done);
// The last marker line of an iteration's output; a stream-json final result is read through.
MarkerSignal scan_output_for_marker(std::string_view output, bool accept_done);

}  // namespace dorv::command::loop_task
