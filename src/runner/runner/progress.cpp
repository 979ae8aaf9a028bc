#include "runner/runner/progress.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "common/utf8.hpp"

namespace dorv::runner {

namespace {

using Json = nlohmann::json;

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> opt_str(const Json* j) {
  if (j && j->is_string()) return j->get<std::string>();
  return std::nullopt;
}

std::string collapse(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t w = common::utf8::white_space_len(text, i)) {
      i += w;
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(text[i++]);
  }
  return out;
}

std::optional<std::uint64_t> whole_number(const Json& ev, std::string_view key) {
  const Json* v = member(ev, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::string tool_argument(const std::string& name, const Json& input) {
  auto field = [&](std::string_view key) { return opt_str(member(input, key)).value_or(""); };
  if (name == "Bash") {
    auto cmd = field("command");
    return cmd.empty() ? field("description") : cmd;
  }
  if (name == "Read" || name == "Edit" || name == "Write" || name == "NotebookEdit")
    return field("file_path");
  if (name == "Grep" || name == "Glob") return field("pattern");
  if (name == "WebFetch" || name == "WebSearch") return field("url");
  return field("description");
}

std::optional<std::string> assistant_lines(const Json& ev, bool full) {
  const Json* msg = member(ev, "message");
  const Json* content = msg ? member(*msg, "content") : nullptr;
  if (!content || !content->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& block : *content) {
    const auto type = opt_str(member(block, "type")).value_or("");
    if (type == "tool_use") {
      const std::string name = opt_str(member(block, "name")).value_or("(tool)");
      const Json* input = member(block, "input");
      const std::string arg = input ? collapse(tool_argument(name, *input)) : std::string();
      texts.push_back(arg.empty() ? "[tool] " + name
                                  : "[tool] " + name + ": " + truncate_chars(arg, 160));
    } else if (type == "text") {
      auto text = opt_str(member(block, "text"));
      if (!text) continue;
      if (full) {
        auto t = common::utf8::trim_white_space(*text);
        if (!t.empty()) texts.push_back("[claude] " + std::string(t));
      } else if (auto first = workflow::cli::first_nonblank_line(*text)) {
        texts.push_back("[claude] " + truncate_chars(*first, 160));
      }
    }
  }
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "\n") + t;
  return out;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max) {
  const auto head = common::utf8::first_chars(text, max);
  if (head.size() == text.size()) return std::string(text);
  if (max == 0) return {};
  return std::string(common::utf8::first_chars(text, max - 1)) + "…";
}

std::optional<std::string> render_progress_line(std::string_view line, bool full) {
  const auto trimmed = common::utf8::trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  Json ev = Json::parse(trimmed, nullptr, false);
  if (ev.is_discarded()) return std::string(trimmed);
  const auto type = opt_str(member(ev, "type"));
  if (!type) return std::nullopt;
  if (*type == "error") {
    const Json* err = member(ev, "error");
    if (!err) return std::nullopt;
    const std::string kind = opt_str(member(*err, "type")).value_or("api_error");
    const std::string message = opt_str(member(*err, "message")).value_or("no detail");
    return fmt::format("[claude] {} · {}", common::utf8::trim_white_space(kind),
                       common::utf8::trim_white_space(message));
  }
  if (*type == "system") {
    if (opt_str(member(ev, "subtype")) != "init") return std::nullopt;
    return "[claude] session start · model=" + opt_str(member(ev, "model")).value_or("unknown");
  }
  if (*type == "result") {
    const Json* e = member(ev, "is_error");
    std::string out = e && e->is_boolean() && e->get<bool>() ? "[claude] error" : "[claude] done";
    if (auto ms = whole_number(ev, "duration_ms"))
      out += fmt::format(" · {:.1f}s", static_cast<double>(*ms) / 1000.0);
    if (const Json* c = member(ev, "total_cost_usd"); c && c->is_number())
      out += fmt::format(" · ${:.2f}", c->get<double>());
    if (auto turns = whole_number(ev, "num_turns")) out += fmt::format(" · {} turns", *turns);
    return out;
  }
  if (*type == "assistant") return assistant_lines(ev, full);
  return std::nullopt;
}

workflow::cli::AgentStreamSummary collect_iteration_stats(std::string_view output) {
  workflow::cli::AgentStreamSummary stats;
  std::size_t start = 0;
  while (start < output.size()) {
    auto nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    auto line = output.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) workflow::cli::observe_stream_line(stats, line);
    start = nl + 1;
  }
  return stats;
}

bool has_iteration_stats(const workflow::cli::AgentStreamSummary& s) {
  return s.text_blocks > 0 || s.is_error || s.model || !s.tools.empty() || s.num_turns ||
         s.duration_ms || s.total_cost_usd || s.result_line;
}

std::string format_iteration_box(const workflow::cli::AgentStreamSummary& s,
                                 std::uint32_t iteration) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("iteration {}  status: {}", iteration, s.is_error ? "ERROR" : "ok"));
  if (s.model) lines.push_back("model: " + *s.model);
  std::vector<std::string> metrics;
  if (s.num_turns) metrics.push_back(fmt::format("{} turns", *s.num_turns));
  if (s.duration_ms)
    metrics.push_back(fmt::format("{:.1f}s", static_cast<double>(*s.duration_ms) / 1000.0));
  if (s.total_cost_usd) metrics.push_back(fmt::format("${:.2f}", *s.total_cost_usd));
  if (!metrics.empty()) {
    std::string m;
    for (const auto& part : metrics) m += (m.empty() ? "" : " | ") + part;
    lines.push_back(m);
  }
  if (!s.tools.empty()) {
    std::string t;
    for (const auto& [name, count] : s.tools)
      t += (t.empty() ? "" : ", ") + fmt::format("{} x{}", name, count);
    lines.push_back("tools: " + t);
  }
  if (s.result_line) lines.push_back("result: " + *s.result_line);
  const std::string border = "+" + std::string(58, '-') + "+";
  std::string box = border;
  for (const auto& line : lines) {
    std::string cell = truncate_chars(line, 56);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < cell.size();) {
      const std::size_t len = common::utf8::sequence_length(cell, i);
      i += len == 0 ? 1 : len;
      ++chars;
    }
    cell.append(56 - std::min<std::size_t>(chars, 56), ' ');
    box += "\n| " + cell + " |";
  }
  return box + "\n" + border;
}

}  // namespace dorv::runner
