#include "main/run_capture.hpp"

#include <unistd.h>

#include <chrono>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "ravelproc/native_process.hpp"
#include "state_paths.hpp"

namespace dorv::main {

std::expected<CapturedOutput, std::string> run_command_capturing_output(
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

namespace dorv::shim_registry {
namespace fs = std::filesystem;

std::vector<std::string> resolve_argv_past_shims(std::vector<std::string> argv) {
  if (argv.empty() || (argv[0] != "git" && argv[0] != "gh")) return argv;
  std::vector<fs::path> shim_dirs;
  if (auto st = state_paths::state_dir()) {
    for (const char* d : {"shims", "rm-shim", "helper-bin"}) {
      std::error_code ec;
      auto c = fs::weakly_canonical(*st / d, ec);
      shim_dirs.push_back(ec ? *st / d : c);
    }
  }
  auto path = common::env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    auto canon = fs::weakly_canonical(dir, ec);
    bool is_shim = false;
    for (const auto& s : shim_dirs) is_shim = is_shim || (!ec && canon == s);
    if (is_shim) continue;
    fs::path candidate = fs::path(dir) / argv[0];
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) {
      argv[0] = candidate.string();
      return argv;
    }
  }
  return argv;
}

}  // namespace dorv::shim_registry

namespace dorv::command::loop_task {
std::expected<main::CapturedOutput, std::string> run_gh_captured(
    const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return main::run_command_capturing_output(argv, std::nullopt);
}
}  // namespace dorv::command::loop_task
