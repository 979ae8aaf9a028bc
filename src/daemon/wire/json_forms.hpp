#pragma once
// The records the daemon protocol carries as JSON text, written compactly by their own writers:
// the launch spec of `create`, the operation of `gc`, and a whole request as one JSON line.
#include <string>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "daemon/wire/records.hpp"

namespace dorv::daemon::wire {

common::Result<std::string, wire::WireError> gc_op_json(const wire::GcOp& op);
common::Result<std::string, wire::WireError> launch_spec_json(
    const launch_plan::WorkerLaunchSpec& spec);
// The compact JSON text and one line feed; a line feed inside a value is written escaped.
common::Result<std::string, wire::WireError> request_json_line(const wire::DaemonRequest& request);

}  // namespace dorv::daemon::wire
