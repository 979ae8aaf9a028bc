#pragma once
// Starting the command behind a shim with the shim's own standard streams, and waiting for it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shims/shim_telemetry/call_log.hpp"

namespace dorv::shim_main::runner {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Its exit code; 126 after "dorv <shim> shim: failed to exec <program>: <error>" when it cannot
// start; 1 after "... failed to wait for ..." when waiting fails. A call log given is finished.
int run_shim_child(std::string_view shim, const std::filesystem::path& program,
                   const std::vector<std::string>& args, const EnvPairs& extra_env,
                   shim_telemetry::ShimCallLog* log);
inline int exec_and_wait(std::string_view shim, const std::filesystem::path& program,
                         const std::vector<std::string>& args) {
  return run_shim_child(shim, program, args, {}, nullptr);
}

}  // namespace dorv::shim_main::runner
