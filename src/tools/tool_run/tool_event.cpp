/*
 * Converts a tool event to and from JSON through a single field table, so that both directions
 * agree on key names, order and which fields are optional.
 */
#include "tools/tool_run/tool_event.hpp"
#include "common/error.hpp"

#include "strict_json/fields.hpp"

namespace dorv::tool_run {

namespace {
// Generic parameters let the same list serve a const event being written and a mutable one being
// read. The order of the calls is the order of the keys.
constexpr auto tool_event_fields = [](auto& v, auto& o) {
  v("event", o.event);
  v("id", o.id);
  v("name", o.name);
  v("start_time_ms", o.start_time_ms);
  v("end_time_ms", o.end_time_ms, strict_json::optional);
  v("exit_code", o.exit_code, strict_json::optional);
  v("stderr_tail", o.stderr_tail, strict_json::optional);
};
constexpr strict_json::Fields kToolEvent{"struct ToolEventIngest", tool_event_fields};
}  // namespace

std::string tool_event_json(const ToolEventIngest& e) {
  strict_json::Writer w;
  kToolEvent.write(w, e);
  return w.take();
}

common::Result<ToolEventIngest> read_tool_event(std::string_view body) {
  ToolEventIngest e;
  strict_json::Reader r(body);
  if (auto s = kToolEvent.read(r, e); !s) return common::fail(s.error().message());
  // An event that is already filled in is still dropped when this last check fails.
  if (auto f = r.finish(); !f) return common::fail(f.error().message());
  return e;
}

}  // namespace dorv::tool_run
