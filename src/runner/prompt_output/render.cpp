/*
 * Turns the JSON event lines of a Claude or Codex run into short progress lines and a final
 * answer. render_event_line takes the stream one line at a time and finish_stream must follow once
 * at its end; both work on one PromptRenderState, which remembers announced calls, held text and
 * totals. Message text is held back because its role shows only later: a following tool call makes
 * it a progress line, while the end of the run makes it the answer for standard output.
 * format_line then adds the label and fits the text to what the output can show.
 */
#include "runner/prompt_output/render.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/main/home.hpp"

namespace dorv::prompt_output {

namespace {

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const Json* pointer(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* at = &j;
  for (auto key : path) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

std::optional<std::string> opt_str(const Json* j) {
  if (j && j->is_string()) return j->get<std::string>();
  return std::nullopt;
}

std::string str(const Json& j, std::string_view key) {
  return opt_str(member(j, key)).value_or("");
}

bool is_true(const Json* j) {
  return j && j->is_boolean() && j->get<bool>();
}

// The replace handler matters: by default dump throws on invalid UTF-8.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Parses without exceptions, since a line that is not JSON is ordinary input here.
std::optional<Json> parse(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string plural(std::uint64_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// Shows one line for a run of thinking events; flush_text rearms it when the next tool call is
// announced.
void show_thinking(PromptRenderState& st, std::vector<PromptLine>& out) {
  if (st.thinking_shown) return;
  st.thinking_shown = true;
  out.push_back({"Thinking", false, LineKind::Thinking});
}

// Called before a tool call is announced, so the text that led up to the call stands above it.
void flush_text(PromptRenderState& st, std::vector<PromptLine>& out) {
  if (st.pending_text) {
    out.push_back({compact_text(*st.pending_text), false, LineKind::Message});
    st.pending_text.reset();
  }
  st.thinking_shown = false;
}

// Printed at most once, whichever of the result event, a failed turn or finish_stream gets here
// first.
void summary(PromptRenderState& st, bool failed, std::vector<PromptLine>& out) {
  if (st.summary_done) return;
  st.summary_done = true;
  out.push_back({fmt::format("{}, {}{}", plural(st.tool_calls, "tool call"),
                             plural(st.edits, "edit"), failed ? "; failed" : ""),
                 false, failed ? LineKind::Error : LineKind::Done});
}

bool is_edit_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

// Announces a call and files its name and input under the id, where the later tool_result finds
// them. A block repeated with the same id is ignored, so it is neither shown nor counted twice. A
// call without an id is announced, but its result cannot be matched.
void claude_tool_call(PromptRenderState& st, const Json& block, std::vector<PromptLine>& out) {
  const auto id = opt_str(member(block, "id"));
  const bool has_id = id && !id->empty();
  if (has_id && !st.announced_ids.insert(*id).second) return;
  flush_text(st, out);
  const std::string name = str(block, "name");
  const Json* in = member(block, "input");
  const Json input = in ? *in : Json(nullptr);
  if (has_id) st.pending_tools[*id] = {name, input};
  ++st.tool_calls;
  std::string_view key = "description";
  LineKind kind = LineKind::Tool;
  if (name == "Bash")
    key = "command";
  else if (name == "Read")
    key = "file_path";
  else if (name == "Grep" || name == "Glob")
    key = "pattern";
  else if (name == "WebSearch")
    key = "query";
  else if (name == "WebFetch")
    key = "url";
  else if (is_edit_tool(name)) {
    key = "file_path";
    kind = LineKind::Edit;
  }
  out.push_back({compact_text(name + ": " + str(input, key)), false, kind});
}

bool is_codex_call(std::string_view type) {
  return type == "web_search" || type == "file_change" || type == "mcp_tool_call" ||
         type == "collab_tool_call" || type == "command_execution";
}

// An item may be reported as started, updated and completed, or only as completed. announced_ids
// makes the first sighting count as the call, and completed_items lets one completion through.
void codex_item(PromptRenderState& st, const Json& item, bool completed,
                std::vector<PromptLine>& out) {
  const std::string type = str(item, "type");
  if (type == "error") {
    out.push_back({compact_text(str(item, "message")), false, LineKind::Error});
    return;
  }
  if (type == "reasoning") {
    show_thinking(st, out);
    return;
  }
  if (type == "agent_message") {
    // Only the completed message is kept; it replaces text still held.
    if (completed) st.pending_text = str(item, "text");
    return;
  }
  if (!is_codex_call(type)) return;
  const auto id = opt_str(member(item, "id"));
  bool announce = true;
  if (id && !id->empty()) {
    if (completed && !st.completed_items.insert(*id).second) return;
    announce = st.announced_ids.insert(*id).second;
  }
  if (announce) {
    flush_text(st, out);
    ++st.tool_calls;
    if (type == "web_search")
      out.push_back({compact_text("Search: " + str(item, "query")), false, LineKind::Tool});
    else if (type == "command_execution")
      out.push_back({compact_text("Shell: " + str(item, "command")), false, LineKind::Tool});
    else if (type != "file_change")
      out.push_back(
          {compact_text(str(item, "server") + ": " + str(item, "tool")), false, LineKind::Tool});
  }
  for (auto& line : codex_item_outcome(st, item, completed)) out.push_back(std::move(line));
}

}  // namespace

// CODEX_HOME wins over `.codex` in the home folder. With neither, codex_home stays empty and
// load_codex_patch_sets does nothing.
PromptRenderState new_render_state(const std::filesystem::path& cwd) {
  PromptRenderState st;
  st.cwd = cwd;
  if (auto v = common::env::get("CODEX_HOME"))
    st.codex_home = std::filesystem::path(*v);
  else if (auto home = main::home_dir())
    st.codex_home = *home / ".codex";
  return st;
}

// Puts text on one line: each run of white space becomes one space, and none is left at either
// end. "  a \n b " becomes "a b".
std::string compact_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool gap = false;
  while (i < text.size()) {
    if (std::size_t w = common::utf8::white_space_len(text, i)) {
      i += w;
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    const std::size_t len = common::utf8::sequence_length(text, i);
    // A byte that starts no valid sequence is taken alone, so the loop still moves on.
    const std::size_t n = len == 0 ? 1 : len;
    out.append(text.substr(i, n));
    i += n;
  }
  const auto head = common::utf8::first_chars(out, 120);
  if (head.size() == out.size()) return out;
  // 117 and the three dots make 120, the same limit that uncut text must meet.
  std::string cut(common::utf8::first_chars(out, 117));
  return cut + "...";
}

std::string format_line(const PromptLine& line, bool unicode_ok, bool glyphs_ok) {
  // Both tables are indexed by the value of LineKind, so their order must follow that enum.
  static constexpr std::string_view glyphs[] = {"🌱", "💭", "🔧", "✏", "💬", "✅", "⚠"};
  static constexpr std::string_view labels[] = {"start",   "thinking", "tool", "edit",
                                                "message", "done",     "error"};
  std::string text;
  const auto k = static_cast<std::size_t>(line.kind);
  // The answer goes out without label or glyph, so a caller reading standard output gets the bare
  // text.
  if (line.to_stdout)
    text = line.text;
  else if (unicode_ok && glyphs_ok)
    text = fmt::format("{} [{}] {}", glyphs[k], labels[k], line.text);
  else
    text = fmt::format("[{}] {}", labels[k], line.text);
  if (unicode_ok) return text;
  std::string ascii;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ascii.push_back(text[i++]);
      continue;
    }
    const std::size_t len = common::utf8::sequence_length(text, i);
    i += len == 0 ? 1 : len;
    ascii.push_back('?');
  }
  return ascii;
}

// Handles both event dialects by their `type`. A line that is not JSON is passed on as a message,
// an empty one is dropped, and JSON without a string type or with an unknown one gives no lines.
std::vector<PromptLine> render_event_line(PromptRenderState& st, std::string_view line) {
  std::vector<PromptLine> out;
  const auto trimmed = common::utf8::trim_white_space(line);
  auto parsed = parse(trimmed);
  if (!parsed) {
    if (!trimmed.empty()) out.push_back({std::string(trimmed), false, LineKind::Message});
    return out;
  }
  const Json& ev = *parsed;
  const auto type = opt_str(member(ev, "type"));
  if (!type) return out;
  if (*type == "system") {
    if (str(ev, "subtype") == "init")
      out.push_back({"Session: " + str(ev, "model"), false, LineKind::Start});
  } else if (*type == "assistant") {
    const Json* content = pointer(ev, {"message", "content"});
    if (!content || !content->is_array()) return out;
    for (const auto& block : *content) {
      const std::string bt = str(block, "type");
      if (bt == "thinking" || bt == "redacted_thinking")
        show_thinking(st, out);
      else if (bt == "text")
        st.pending_text = str(block, "text");
      else if (bt == "tool_use")
        claude_tool_call(st, block, out);
    }
  } else if (*type == "user") {
    const Json* content = pointer(ev, {"message", "content"});
    if (!content || !content->is_array()) return out;
    for (const auto& block : *content) {
      if (str(block, "type") != "tool_result") continue;
      auto it = st.pending_tools.find(str(block, "tool_use_id"));
      if (it == st.pending_tools.end()) continue;
      // The name and input are moved out first, because erase destroys the entry. Erasing it also
      // means that a repeated result finds nothing.
      auto [name, input] = std::move(it->second);
      st.pending_tools.erase(it);
      out.push_back(claude_tool_outcome(st, block, name, input, ev));
    }
  } else if (*type == "stream_event") {
    const Json* e = member(ev, "event");
    if (e && str(*e, "type") == "content_block_start") {
      const Json* cb = member(*e, "content_block");
      if (cb && str(*cb, "type") == "thinking") show_thinking(st, out);
    }
  } else if (*type == "result") {
    const bool failed = is_true(member(ev, "is_error"));
    if (failed) {
      const Json* errors = member(ev, "errors");
      const std::string text = errors ? dump(*errors) : str(ev, "result");
      out.push_back({compact_text(text), false, LineKind::Error});
    } else if (auto r = opt_str(member(ev, "result"))) {
      // The result text is preferred for the answer; held text steps in only when there is none.
      out.push_back({*r, true, LineKind::Message});
    } else if (st.pending_text) {
      out.push_back({*st.pending_text, true, LineKind::Message});
    }
    // The text has been used or superseded by now; left in place, it would appear in a later
    // flush.
    st.pending_text.reset();
    summary(st, failed, out);
  } else if (*type == "error" || *type == "turn.failed") {
    auto msg = opt_str(pointer(ev, {"error", "message"}));
    if (!msg) msg = opt_str(member(ev, "message"));
    out.push_back({compact_text(msg.value_or("")), false, LineKind::Error});
    if (*type == "turn.failed") summary(st, true, out);
  } else if (*type == "thread.started") {
    const std::string id = str(ev, "thread_id");
    bool ok = !id.empty();
    // The id later forms the file-name ending that find_rollout_file looks for. One with other
    // characters is not stored, and the edits then go without counts from the log.
    for (char c : id) ok = ok && (common::ascii::is_alnum(c) || c == '-');
    if (ok) st.thread_id = id;
    out.push_back({"Codex session", false, LineKind::Start});
  } else if (*type == "turn.completed") {
    st.turn_completed = true;
  } else if (*type == "item.started" || *type == "item.updated" || *type == "item.completed") {
    if (const Json* item = member(ev, "item"))
      codex_item(st, *item, *type == "item.completed", out);
  }
  return out;
}

// Held file changes come first, then the answer, then the summary.
std::vector<PromptLine> finish_stream(PromptRenderState& st) {
  std::vector<PromptLine> out;
  // Must run before the held items are moved away, as it checks their number against the sets in
  // the log.
  load_codex_patch_sets(st, st.pending_file_changes.size());
  auto held = std::move(st.pending_file_changes);
  st.pending_file_changes.clear();
  for (const auto& item : held) out.push_back(file_change_line(st, item));
  // A result event or a failed turn has already closed the run, so leftover text is not an answer.
  if (st.summary_done) {
    st.pending_text.reset();
    return out;
  }
  if (st.pending_text) {
    out.push_back({*st.pending_text, true, LineKind::Message});
    st.pending_text.reset();
  }
  // A stream that broke off before its turn completed gets no summary line.
  if (st.turn_completed) summary(st, false, out);
  return out;
}

bool output_unicode_ok() {
  if (common::env::get("DORV_OUTPUT_ASCII") == "1") return false;
  // The first non-empty variable decides alone: LC_ALL=C gives false even if LANG names UTF-8.
  // Lower case and dropped dashes let "en_US.UTF-8" and "en_US.utf8" both match.
  for (auto name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto v = common::env::get_nonempty(name);
    if (!v) continue;
    std::string folded;
    for (char c : common::ascii::lower(*v))
      if (c != '-') folded.push_back(c);
    return folded.find("utf8") != std::string::npos;
  }
  // No locale named: a console here has no code page of its own to ask, so only output that
  // goes to no terminal, or Windows Terminal, counts as UTF-8.
  if (!::isatty(STDOUT_FILENO) && !::isatty(STDERR_FILENO)) return true;
  return common::env::get("WT_SESSION").has_value();
}

bool output_glyphs_ok() {
  // Standard error is what counts here, not standard output. An unset TERM differs from "dumb" and
  // so allows glyphs.
  return ::isatty(STDERR_FILENO) && common::env::get("TERM") != "dumb";
}

}  // namespace dorv::prompt_output
