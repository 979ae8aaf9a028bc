#pragma once
// The prompt-summary renderer of a print run: the agent's JSON event stream (Claude Code's
// stream-json or the Codex CLI's exec events), one line at a time, becomes short console lines. A
// pure transformation with a small state; reading the output and writing the lines is the
// launcher's work.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::prompt_output {

// Ordered: a changes object lists its files in document order, and an "errors" value is shown as
// the agent wrote it.
using Json = nlohmann::ordered_json;

enum class LineKind : std::uint8_t {
  Start = 0,
  Thinking = 1,
  Tool = 2,
  Edit = 3,
  Message = 4,
  Done = 5,
  Error = 6,
};

struct PromptLine {
  std::string text;
  // The agent's final answer: written to standard output without glyph or label.
  bool to_stdout = false;
  LineKind kind = LineKind::Message;
  friend bool operator==(const PromptLine&, const PromptLine&) = default;
};

// One file of one patch the Codex CLI applied.
struct PatchEntry {
  std::string path;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
};
using PatchSet = std::vector<PatchEntry>;

struct PromptRenderState {
  std::string thread_id;
  std::filesystem::path cwd;
  std::deque<PatchSet> patch_sets;
  std::optional<std::filesystem::path> codex_home;
  std::vector<Json> pending_file_changes;
  std::optional<std::string> pending_text;
  std::set<std::string> announced_ids;
  std::set<std::string> completed_items;
  std::map<std::string, std::pair<std::string, Json>> pending_tools;
  std::uint64_t tool_calls = 0;
  std::uint64_t edits = 0;
  bool turn_completed = false;
  bool thinking_shown = false;
  bool summary_done = false;
};

// `codex_home` is CODEX_HOME when set (even empty), else <home>/.codex, else absent.
PromptRenderState new_render_state(const std::filesystem::path& cwd);
std::vector<PromptLine> render_event_line(PromptRenderState& state, std::string_view line);
std::vector<PromptLine> finish_stream(PromptRenderState& state);
std::string format_line(const PromptLine& line, bool unicode_ok, bool glyphs_ok);
// White space collapsed to single spaces, cut to 120 characters ending in "...".
std::string compact_text(std::string_view text);

// The output-charset decision of a print run (DORV_OUTPUT_ASCII, then LC_ALL / LC_CTYPE / LANG,
// then the console default) and whether glyphs may decorate the lines (standard error is a
// terminal that is not "dumb").
bool output_unicode_ok();
bool output_glyphs_ok();

// ---- tool outcomes ----

// Lines of a tool's output value: a string's lines, the summed lines of an array's "text" members,
// 0 for other values; nothing for an absent or null value.
std::optional<std::uint64_t> content_line_count(const Json* value);
std::optional<std::string> apply_edit(std::string_view before, const Json& edit);
// Inserted and deleted lines of a minimal line diff; lines keep their line ends.
std::pair<std::uint64_t, std::uint64_t> text_diff_counts(std::string_view before,
                                                         std::string_view after);
std::pair<std::uint64_t, std::uint64_t> structured_patch_counts(const Json& hunks);
PromptLine claude_tool_outcome(PromptRenderState& state, const Json& block, const std::string& name,
                               const Json& input, const Json& event);
std::vector<PromptLine> codex_item_outcome(PromptRenderState& state, const Json& item,
                                           bool completed);

// ---- Codex file changes ----

void load_codex_patch_sets(PromptRenderState& state, std::size_t held);
std::optional<std::filesystem::path> find_rollout_file(const std::filesystem::path& dir,
                                                       std::string_view thread_id, int depth);
std::optional<PatchSet> patch_set_from_changes(const Json& changes);
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> take_patch_counts(
    PromptRenderState& state, const std::vector<std::string>& paths);
std::pair<std::uint64_t, std::uint64_t> unified_diff_counts(std::string_view diff);
PromptLine file_change_line(PromptRenderState& state, const Json& item);

}  // namespace dorv::prompt_output
