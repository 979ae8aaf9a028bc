#include "agents/foreground_runtime/launch.hpp"
#include "common/error.hpp"

#include "agents/foreground_runtime/prompt_file.hpp"
#include "core/shim_registry.hpp"

namespace dorv::foreground_runtime {

void apply_prepared_launch(std::vector<std::string>& command,
                           const std::optional<LaunchScopedSettingsFile>& settings) {
  if (settings) apply_settings_to_command(command, *settings);
  if (!command.empty() && is_batch_script(std::filesystem::path(command.front())))
    spill_system_prompt_to_file(command);
}

common::Result<std::unique_ptr<ravelproc::NativeProcess>> spawn_captured_backend(
    std::vector<std::string> argv, const std::optional<std::filesystem::path>& cwd,
    std::vector<std::pair<std::string, std::string>> env) {
  auto config =
      ravelproc::ProcessConfig::captured(shim_registry::resolve_argv_past_shims(std::move(argv)));
  if (cwd) config.cwd = cwd->string();
  config.env = std::move(env);
  auto child = std::make_unique<ravelproc::NativeProcess>(std::move(config));
  if (auto started = child->start(); !started) return common::fail(started.error().message());
  return child;
}

common::Result<std::unique_ptr<ravelproc::NativeProcess>> build_verifier_command(
    const PreparedBackendLaunch& prepared, std::vector<std::string> args,
    const std::optional<std::filesystem::path>& cwd) {
  apply_prepared_launch(args, prepared.settings);
  return spawn_captured_backend(std::move(args), cwd, prepared.env);
}

ravelproc::PtyResult<std::unique_ptr<ravelproc::NativePtyProcess>> build_pty_command(
    const PreparedBackendLaunch& prepared, std::vector<std::string> args,
    const std::optional<std::filesystem::path>& cwd, std::uint16_t rows, std::uint16_t cols) {
  apply_prepared_launch(args, prepared.settings);
  std::optional<std::string> dir;
  if (cwd) dir = cwd->string();
  return ravelproc::NativePtyProcess::create(std::move(args), dir, prepared.env, rows, cols);
}

}  // namespace dorv::foreground_runtime
