#pragma once
// The parsed command line translated into the records the launch road's groups take.
#include "cli/args/args.hpp"
#include "core/launch_plan/launch_request.hpp"

namespace dorv::main {

launch_plan::RouteRequest route_request(const args::Args& a);
launch_plan::AntigravityRequest antigravity_request(const args::Args& a);

}  // namespace dorv::main
