#pragma once
// The parsed command line translated into the records the launch road's groups take.
#include "cli/args/args.hpp"
#include "core/launch_plan/launch_request.hpp"
#include "daemon/server/subcommands.hpp"

namespace dorv::main {

launch_plan::RouteRequest route_request(const args::Args& a);
launch_plan::AntigravityRequest antigravity_request(const args::Args& a);
launch_plan::OpenCodeRequest opencode_request(const args::Args& a);
// Refers to the command line's subcommand: it lives as long as `a`.
daemon::server::SubcommandRequest daemon_request(const args::Args& a);

}  // namespace dorv::main
