#include "daemon/wire/json_forms.hpp"

#include "core/launch_plan/write.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::wire {

common::Result<std::string, wire::WireError> gc_op_json(const wire::GcOp& op) {
  strict_json::Writer w;
  wire::write_json(w, op);
  return w.take();
}

common::Result<std::string, wire::WireError> launch_spec_json(
    const launch_plan::WorkerLaunchSpec& spec) {
  auto text = launch_plan::worker_launch_spec_to_json(spec, launch_plan::Layout::Compact);
  if (!text) return std::unexpected(wire::WireError::json(text.error().message()));
  return std::move(*text);
}

common::Result<std::string, wire::WireError> request_json_line(const wire::DaemonRequest& request) {
  auto text = wire::request_to_json(request);
  if (!text) return std::unexpected(wire::WireError::json(text.error().message()));
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace dorv::daemon::wire
