// Tool outcome lines: what a Claude tool call or a Codex item produced, with the line counts of
// successful file edits.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "runner/prompt_output/render.hpp"

namespace dorv::prompt_output {

namespace {

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string str(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Counts a last line without a line feed too: "a\nb" is 2 lines, "a\n" is 1, and empty text is 0.
std::uint64_t string_lines(std::string_view s) {
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) n += c == '\n';
  return s.back() == '\n' ? n : n + 1;
}

std::string count_text(std::optional<std::uint64_t> n) {
  if (!n) return "output line count unavailable";
  return fmt::format("{} output line{}", *n, *n == 1 ? "" : "s");
}

using Counts = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

std::string counts_text(const Counts& c) {
  if (!c) return "line counts unavailable";
  return fmt::format("+{}/-{} lines", c->first, c->second);
}

// Lines keep their line feed, so "a" and "a\n" differ and a change in the final line feed alone
// shows up as one line removed and one added.
std::vector<std::string> split_keeping_ends(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto nl = s.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.emplace_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

// Tries the sources from most to least direct: the patch in the tool result, then a newly created
// file, then the edit replayed on the original text. Nothing is returned when none applies, which
// is shown as unavailable rather than as zero.
Counts edit_counts(const std::string& name, const Json& input, const Json& event) {
  static const Json empty = Json::object();
  const Json* r = member(event, "tool_use_result");
  const Json& result = r ? *r : empty;
  if (const Json* patch = member(result, "structuredPatch");
      patch && patch->is_array() && !patch->empty())
    return structured_patch_counts(*patch);
  // A new file has no earlier text, so all its lines count as added.
  if (name == "Write" && str(result, "type") == "create")
    return text_diff_counts("", str(input, "content"));
  const Json* original = member(result, "originalFile");
  if (!original || !original->is_string()) return std::nullopt;
  const std::string before = original->get<std::string>();
  if (name == "Edit") {
    auto after = apply_edit(before, input);
    if (!after) return std::nullopt;
    return text_diff_counts(before, *after);
  }
  if (name == "MultiEdit") {
    const Json* edits = member(input, "edits");
    if (!edits || !edits->is_array()) return std::nullopt;
    // Each edit works on the text left by the one before, and only the first and last texts are
    // compared. A line changed twice therefore counts once.
    std::string text = before;
    for (const auto& e : *edits) {
      auto next = apply_edit(text, e);
      if (!next) return std::nullopt;
      text = std::move(*next);
    }
    return text_diff_counts(before, text);
  }
  if (name == "Write") return text_diff_counts(before, str(input, "content"));
  return std::nullopt;
}

}  // namespace

// A missing or null value gives no count, while a value of another unsupported type gives 0. In an
// array the text parts are counted separately and summed: "a" and "b\nc" give 1 + 2 = 3.
std::optional<std::uint64_t> content_line_count(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return string_lines(value->get_ref<const std::string&>());
  if (value->is_array()) {
    std::uint64_t n = 0;
    for (const auto& el : *value)
      if (const Json* t = member(el, "text"); t && t->is_string())
        n += string_lines(t->get_ref<const std::string&>());
    return n;
  }
  return 0;
}

// Replays one edit on `before`. It yields nothing if either string is missing or the old one is
// not found, so the caller reports no counts instead of wrong ones.
std::optional<std::string> apply_edit(std::string_view before, const Json& edit) {
  const Json* old_s = member(edit, "old_string");
  const Json* new_s = member(edit, "new_string");
  if (!old_s || !old_s->is_string() || !new_s || !new_s->is_string()) return std::nullopt;
  const auto& from = old_s->get_ref<const std::string&>();
  const auto& to = new_s->get_ref<const std::string&>();
  std::string text(before);
  auto at = text.find(from);
  if (at == std::string::npos) return std::nullopt;
  const Json* all = member(edit, "replace_all");
  const bool every = all && all->is_boolean() && all->get<bool>();
  do {
    text.replace(at, from.size(), to);
    // An empty search text would match again at once: one replacement is all it can mean.
    if (!every || from.empty()) break;
    // The search resumes after the inserted text. Replacing "a" with "aa" would never end if it
    // were searched again.
    at = text.find(from, at + to.size());
  } while (at != std::string::npos);
  return text;
}

namespace {

// The fewest insertions and deletions that turn `a` into `b` (Myers' greedy walk over the
// diagonals). Written here rather than taken from a diff library: the one at hand brings in
// iostreams, whose set-up every start of the program would pay for.
std::size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size());
  const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(b.size());
  const std::ptrdiff_t most = n + m;
  // Shifts diagonals, which run from -most to most, to valid indexes, with a spare slot at each
  // end for the k - 1 and k + 1 lookups.
  const std::ptrdiff_t off = most + 1;
  // The furthest x reached on each diagonal k = x - y.
  std::vector<std::ptrdiff_t> far(static_cast<std::size_t>(2 * most + 3), 0);
  for (std::ptrdiff_t d = 0; d <= most; ++d) {
    // After d edits only diagonals of the same parity as d can be reached, hence the step of 2.
    // For one differing line on each side, d = 0 stays at (0, 0), d = 1 reaches (0, 1) and (1, 0),
    // and d = 2 reaches (1, 1), so the distance is 2.
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      // Comes from the neighbour that got further: from k + 1 by inserting a line of `b`, which
      // leaves x alone, or from k - 1 by deleting a line of `a`, which adds 1 to x.
      std::ptrdiff_t x = (k == -d || (k != d && far[off + k - 1] < far[off + k + 1]))
                             ? far[off + k + 1]
                             : far[off + k - 1] + 1;
      std::ptrdiff_t y = x - k;
      // Equal lines cost no edit, so the path follows them as far as they go.
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      far[off + k] = x;
      if (x >= n && y >= m) return static_cast<std::size_t>(d);
    }
  }
  return static_cast<std::size_t>(most);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> text_diff_counts(std::string_view before,
                                                         std::string_view after) {
  auto a = split_keeping_ends(before);
  auto b = split_keeping_ends(after);
  // With one side empty the other counts in full, and the walk is not needed.
  if (a.empty() || b.empty()) return {b.size(), a.size()};
  // A shortest edit script keeps a longest common subsequence; the rest of each side is what it
  // adds and removes.
  const std::size_t common_lines = (a.size() + b.size() - edit_distance(a, b)) / 2;
  // Example: x, y, z becoming x, q, r, z takes 3 edits, so (3 + 4 - 3) / 2 = 2 lines are common
  // and the result is 2 added, 1 removed.
  return {b.size() - common_lines, a.size() - common_lines};
}

// Hunk lines carry their own sign and the file headers are not expected among them, so unlike
// unified_diff_counts this waits for no `@@`.
std::pair<std::uint64_t, std::uint64_t> structured_patch_counts(const Json& hunks) {
  std::uint64_t added = 0, removed = 0;
  if (!hunks.is_array()) return {0, 0};
  for (const auto& hunk : hunks) {
    const Json* lines = member(hunk, "lines");
    if (!lines || !lines->is_array()) continue;
    for (const auto& l : *lines) {
      if (!l.is_string()) continue;
      const auto& s = l.get_ref<const std::string&>();
      if (s.starts_with('+')) ++added;
      if (s.starts_with('-')) ++removed;
    }
  }
  return {added, removed};
}

// Builds the one line for a finished tool call. `input` is what the call was announced with;
// `event` is the whole event, since the edit details sit beside the message and not in `block`.
PromptLine claude_tool_outcome(PromptRenderState& st, const Json& block, const std::string& name,
                               const Json& input, const Json& event) {
  const Json* failed_flag = member(block, "is_error");
  const bool failed = failed_flag && failed_flag->is_boolean() && failed_flag->get<bool>();
  const Json* content = member(block, "content");
  const std::string output = count_text(content_line_count(content));
  // Returns before st.edits is raised, so failed edits stay out of the closing summary.
  if (failed) {
    std::string error;
    if (content && content->is_string()) {
      error = content->get<std::string>();
    } else if (content && content->is_array()) {
      for (const auto& el : *content) {
        const Json* t = member(el, "text");
        if (!t || !t->is_string()) continue;
        if (!error.empty()) error.push_back(' ');
        error += t->get<std::string>();
      }
    }
    return {fmt::format("{}: {}; failed: {}", name, output, compact_text(error)), false,
            LineKind::Error};
  }
  if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    ++st.edits;
    const auto counts = edit_counts(name, input, event);
    return {fmt::format("{}: {} ({}; {})", name, compact_text(str(input, "file_path")),
                        counts_text(counts), output),
            false, LineKind::Edit};
  }
  return {fmt::format("{}: {}", name, output), false, LineKind::Tool};
}

// Gives the lines for a completed item: its output count, then a failure line if it failed. A file
// change gets no count line here; it is held until finish_stream, when the session log can supply
// missing counts.
std::vector<PromptLine> codex_item_outcome(PromptRenderState& st, const Json& item,
                                           bool completed) {
  std::vector<PromptLine> out;
  std::optional<std::int64_t> code;
  if (const Json* c = member(item, "exit_code")) {
    // is_number_integer is true for unsigned values too, so this test has to come first. A value
    // of 2^63 or more does not fit and is treated as no exit code.
    if (c->is_number_unsigned()) {
      if (c->get<std::uint64_t>() < (std::uint64_t{1} << 63))
        code = static_cast<std::int64_t>(c->get<std::uint64_t>());
    } else if (c->is_number_integer()) {
      code = c->get<std::int64_t>();
    }
  }
  const std::string status = str(item, "status");
  const Json* err = member(item, "error");
  const bool failed = (code && *code != 0) || status == "declined" || status == "failed" ||
                      (err && !err->is_null());
  if (!completed) return out;
  const std::string type = str(item, "type");
  if (type == "file_change") {
    if (status != "failed") {
      ++st.edits;
      st.pending_file_changes.push_back(item);
    }
  } else {
    // If the expected field is absent this stays null, and the line says the count is unavailable.
    const Json* source = nullptr;
    std::string label;
    if (type == "web_search") {
      source = member(item, "results");
      label = "Search";
    } else if (type == "mcp_tool_call") {
      if (const Json* r = member(item, "result")) source = member(*r, "content");
      label = str(item, "server") + "/" + str(item, "tool");
    } else if (type == "command_execution") {
      source = member(item, "aggregated_output");
      label = "Shell";
    } else {
      source = member(item, "agents_states");
      label = str(item, "tool");
    }
    out.push_back({label + ": " + count_text(content_line_count(source)), false, LineKind::Tool});
  }
  if (failed) {
    std::string detail;
    if (err && err->is_object() && member(*err, "message") && (*err)["message"].is_string())
      detail = (*err)["message"].get<std::string>();
    else if (err && err->is_string())
      detail = err->get<std::string>();
    const std::string detail_part = detail.empty() ? "" : ": " + compact_text(detail);
    const std::string exit_part = code ? fmt::format(" (exit {})", *code) : "";
    out.push_back({fmt::format("{} {}{}{}", type, status == "declined" ? "declined" : "failed",
                               exit_part, detail_part),
                   false, LineKind::Error});
  }
  return out;
}

}  // namespace dorv::prompt_output
