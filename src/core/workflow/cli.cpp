#include "core/workflow/cli.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace dorv::workflow::cli {

namespace {

using Json = nlohmann::json;

std::optional<std::uint64_t> whole_number(const Json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::utf8::trim_white_space(line);
    if (!line.empty()) return std::string(line);
    if (nl == text.size()) break;
    start = nl + 1;
  }
  return std::nullopt;
}

void observe_stream_line(AgentStreamSummary& s, std::string_view line) {
  Json ev = Json::parse(common::utf8::trim_white_space(line), nullptr, false);
  if (ev.is_discarded() || !ev.is_object()) return;
  auto type_it = ev.find("type");
  if (type_it == ev.end() || !type_it->is_string()) return;
  const auto& type = type_it->get_ref<const std::string&>();
  if (type == "system") {
    if (auto m = ev.find("model"); m != ev.end() && m->is_string()) s.model = m->get<std::string>();
  } else if (type == "result") {
    s.num_turns = whole_number(ev, "num_turns");
    s.duration_ms = whole_number(ev, "duration_ms");
    s.total_cost_usd.reset();
    if (auto c = ev.find("total_cost_usd"); c != ev.end() && c->is_number())
      s.total_cost_usd = c->get<double>();
    auto e = ev.find("is_error");
    s.is_error = e != ev.end() && e->is_boolean() && e->get<bool>();
    if (auto r = ev.find("result"); r != ev.end() && r->is_string())
      s.result_line = first_nonblank_line(r->get_ref<const std::string&>());
  } else if (type == "assistant") {
    auto msg = ev.find("message");
    if (msg == ev.end() || !msg->is_object()) return;
    auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) return;
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      auto bt = block.find("type");
      if (bt == block.end() || !bt->is_string()) continue;
      if (*bt == "tool_use") {
        auto n = block.find("name");
        const std::string name = n != block.end() && n->is_string() ? n->get<std::string>() : "?";
        auto it = std::find_if(s.tools.begin(), s.tools.end(),
                               [&](const auto& t) { return t.first == name; });
        if (it != s.tools.end())
          ++it->second;
        else
          s.tools.emplace_back(name, 1);
      } else if (*bt == "text") {
        ++s.text_blocks;
      }
    }
  }
}

}  // namespace dorv::workflow::cli
