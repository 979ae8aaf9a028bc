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

common::Result<CapturedOutput> run_command_capturing_output(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd) {
  return run_command_capturing_output(argv, cwd, CaptureOptions{});
}

common::Result<CapturedOutput> run_command_capturing_output(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
    const CaptureOptions& options) {
  std::string program = argv.empty() ? std::string() : argv.front();
  auto resolved = shim_registry::resolve_argv_past_shims(argv);
  auto config = ravelproc::ProcessConfig::captured(std::move(resolved));
  if (cwd) config.cwd = cwd->string();
  if (options.env) config.env = *options.env;
  // Standard error can be told apart only when the child writes it to a pipe of its own.
  config.stderr_apart = options.split_streams;
  ravelproc::NativeProcess child(std::move(config));
  if (argv.empty()) return common::fail("failed to start ``: empty command line");
  if (auto s = child.start(); !s)
    return common::fail("failed to start `" + program + "`: " + s.error().message());

  std::string buffer, errors;
  auto keep = [&](const std::string& line, ravelproc::StreamKind stream) {
    auto& into = options.split_streams && stream == ravelproc::StreamKind::Stderr ? errors : buffer;
    if (into.size() >= options.max_output) return;
    into += line;
    into += '\n';
  };
  const auto deadline = options.time_limit
                            ? std::optional(std::chrono::steady_clock::now() + *options.time_limit)
                            : std::nullopt;
  for (;;) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      (void)child.kill();
      (void)child.wait(std::chrono::seconds(2));
      (void)child.close();
      return CapturedOutput{1, common::utf8::lossy(buffer), true, common::utf8::lossy(errors)};
    }
    auto r = child.read_combined(std::chrono::milliseconds(100));
    if (r.kind == ravelproc::ReadOutcome::Kind::Line) {
      keep(r.line, r.stream);
      continue;
    }
    if (r.kind == ravelproc::ReadOutcome::Kind::Closed) break;
    auto p = child.poll();
    if (p && *p) break;
  }
  auto code = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(options.wait_limit));
  if (!code) {
    (void)child.kill();
    return common::fail("waiting for " + program + ": " + code.error().message());
  }
  for (auto& [line, stream] : child.drain_combined_lines()) keep(line, stream);
  (void)child.close();
  return CapturedOutput{*code, common::utf8::lossy(buffer), false, common::utf8::lossy(errors)};
}

}  // namespace dorv::main
