#include "entry/main/run_capture.hpp"

#include <unistd.h>

#include <chrono>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "core/shim_registry.hpp"
#include "core/state_paths.hpp"
#include "ravelproc/native_process.hpp"

namespace dorv::main {

common::Result<CapturedOutput, std::string> run_command_capturing_output(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd) {
  std::string program = argv.empty() ? std::string() : argv.front();
  auto resolved = shim_registry::resolve_argv_past_shims(argv);
  auto config = ravelproc::ProcessConfig::captured(std::move(resolved));
  if (cwd) config.cwd = cwd->string();
  ravelproc::NativeProcess child(std::move(config));
  if (argv.empty()) return std::unexpected("failed to start ``: empty command line");
  if (auto s = child.start(); !s)
    return std::unexpected("failed to start `" + program + "`: " + s.error().message());

  std::string buffer;
  for (;;) {
    auto r = child.read_combined(std::chrono::milliseconds(100));
    if (r.kind == ravelproc::ReadOutcome::Kind::Line) {
      buffer += r.line;
      buffer += '\n';
      continue;
    }
    if (r.kind == ravelproc::ReadOutcome::Kind::Closed) break;
    auto p = child.poll();
    if (p && *p) break;
  }
  auto code = child.wait(std::chrono::seconds(30));
  if (!code) {
    (void)child.kill();
    return std::unexpected("waiting for " + program + ": " + code.error().message());
  }
  for (auto& [line, stream] : child.drain_combined_lines()) {
    buffer += line;
    buffer += '\n';
  }
  (void)child.close();
  return CapturedOutput{*code, common::utf8::lossy(buffer)};
}

}  // namespace dorv::main
