#include "tools/tool_run/tool_event.hpp"
#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"
#include "strict_json/reader.hpp"

namespace dorv::tool_run {

namespace {
using strict_json::Presence;
constexpr strict_json::Field kFields[] = {
    {"event"},
    {"id"},
    {"name"},
    {"start_time_ms"},
    {"end_time_ms", Presence::optional},
    {"exit_code", Presence::optional},
    {"stderr_tail", Presence::optional},
};
constexpr strict_json::Record kRecord{"struct ToolEventIngest", kFields};
}  // namespace

std::string tool_event_json(const ToolEventIngest& e) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["event"] = e.event;
  o["id"] = e.id;
  o["name"] = e.name;
  o["start_time_ms"] = e.start_time_ms;
  o["end_time_ms"] = e.end_time_ms ? nlohmann::ordered_json(*e.end_time_ms) : nullptr;
  o["exit_code"] = e.exit_code ? nlohmann::ordered_json(*e.exit_code) : nullptr;
  o["stderr_tail"] = e.stderr_tail ? nlohmann::ordered_json(*e.stderr_tail) : nullptr;
  return strict_json::to_text(o);
}

common::Result<ToolEventIngest> read_tool_event(std::string_view body) {
  ToolEventIngest e;
  strict_json::Reader r(body);
  auto s =
      r.read_record(kRecord, [&](strict_json::Reader& r, std::size_t field) -> strict_json::Status {
        switch (field) {
          case 0:
            return r.read(e.event);
          case 1:
            return r.read(e.id);
          case 2:
            return r.read(e.name);
          case 3:
            return r.read(e.start_time_ms);
          case 4:
            return r.read(e.end_time_ms);
          case 5:
            return r.read(e.exit_code);
          default:
            return r.read(e.stderr_tail);
        }
      });
  if (!s) return common::fail(s.error().message());
  if (auto f = r.finish(); !f) return common::fail(f.error().message());
  return e;
}

}  // namespace dorv::tool_run
