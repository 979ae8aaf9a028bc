#include "shims/shim_main/runner.hpp"

#include <cstdio>

#include "ravelproc/spawn.hpp"

namespace dorv::shim_main::runner {

int run_shim_child(std::string_view shim, const std::filesystem::path& program,
                   const std::vector<std::string>& args, const EnvPairs& extra_env,
                   shim_telemetry::ShimCallLog* log) {
  ravelproc::CommandSpec cmd;
  cmd.program = program.string();
  cmd.args = args;
  for (const auto& [k, v] : extra_env) cmd.set_env(k, v);
  auto code = ravelproc::run_inheriting_streams(cmd);
  int out = 0;
  if (!code) {
    std::fprintf(stderr, "dorv %.*s shim: failed to exec %s: %s\n", static_cast<int>(shim.size()),
                 shim.data(), program.c_str(), code.error().message().c_str());
    out = 126;
  } else {
    out = *code;
  }
  if (log) shim_telemetry::finish_call_log(*log, static_cast<std::uint32_t>(out));
  return out;
}

}  // namespace dorv::shim_main::runner
