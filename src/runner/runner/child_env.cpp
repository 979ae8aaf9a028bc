#include "runner/runner/child_env.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/process_scan/scan.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::runner {
namespace fs = std::filesystem;

void remove_env_key(EnvList& list, std::string_view name) {
  std::erase_if(list, [&](const auto& pair) { return pair.first == name; });
}

void set_env_pair(EnvList& list, std::string_view name, std::string_view value) {
  remove_env_key(list, name);
  list.emplace_back(std::string(name), std::string(value));
}

void prepare_child_env(EnvList& list, bool unsafe_mode) {
  // Markers inherited from an outer launch name that launch, not this one.
  for (const char* name : {"IN_DORV", "DORV_EXE", "RAVELPROC_ORIGINATOR", "RAVELPROC_IS_DAEMON",
                           "DORV_UNSAFE_MODE", "DORV_ORIGIN_START_TIME"})
    remove_env_key(list, name);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The orphan scans find what this launch started by this marker.
  set_env_pair(list, "RAVELPROC_ORIGINATOR", "DORV:" + std::to_string(pid));
  if (unsafe_mode) set_env_pair(list, "DORV_UNSAFE_MODE", "1");
  set_env_pair(list, "IN_DORV", "1");
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) set_env_pair(list, "DORV_EXE", common::utf8::lossy(exe.string()));
  if (auto start = process_scan::process_start_secs(pid))
    set_env_pair(list, "DORV_ORIGIN_START_TIME", std::to_string(*start));
}

common::Result<fs::path> ensure_git_bash(const fs::path&) {
  return common::fail("the portable Git Bash is Windows-only");
}

EnvList build_child_shell_env_from(EnvList list, launch_plan::HarnessKind harness,
                                   const std::optional<fs::path>& home, bool unsafe_mode) {
  prepare_child_env(list, unsafe_mode);
  if (!home) return list;
  auto disabled = settings::shell_disable_powershell(*home, harness);
  if (!disabled || !*disabled) return list;
  set_env_pair(list, "DORV_DISABLE_POWERSHELL", "1");
  if (harness == launch_plan::HarnessKind::Claude) {
    set_env_pair(list, "CLAUDE_CODE_USE_POWERSHELL_TOOL", "0");
    if (auto bash = ensure_git_bash(*home)) {
      set_env_pair(list, "CLAUDE_CODE_GIT_BASH_PATH", common::utf8::lossy(bash->string()));
    } else {
      common::log::plain(
          "shell.disable_powershell=true but vendored bash fetch failed: {}. Set "
          "CLAUDE_CODE_GIT_BASH_PATH to a bash.exe already on disk to recover.",
          bash.error().message());
    }
  }
  return list;
}

EnvList build_child_shell_env(launch_plan::HarnessKind harness, const std::optional<fs::path>& home,
                              bool unsafe_mode) {
  EnvList list;
  for (auto& [name, value] : common::env::snapshot()) list.emplace_back(name, value);
  return build_child_shell_env_from(std::move(list), harness, home, unsafe_mode);
}

}  // namespace dorv::runner
