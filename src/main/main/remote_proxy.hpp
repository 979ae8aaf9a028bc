#pragma once
// A launch that remote connect started runs against the session proxy it was handed, never the
// user's own provider set-up: the check refuses what the proxy cannot serve and pins the rest
// to the foreground Claude harness.
#include <optional>
#include <string>
#include <string_view>

#include "cli/args/args.hpp"

namespace dorv::main {

std::optional<std::string> check_remote_proxy_launch(args::Args& a);

}  // namespace dorv::main
