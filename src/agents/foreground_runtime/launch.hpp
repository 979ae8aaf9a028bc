#pragma once
// Starting a prepared agent command as a captured child (the loop verifier and other one-shot
// runs), and the argument handling every command builder applies first.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "common/error.hpp"

#include "agents/foreground_runtime/prepare.hpp"
#include "agents/foreground_runtime/settings.hpp"
#include "ravelproc/native_process.hpp"
#include "ravelproc/pty.hpp"

namespace dorv::foreground_runtime {

// The argument handling of the command builders: with a settings file, the merged `--settings`
// word and the effort pair leave and "--settings <path>" goes in after the program; a batch-script
// program then gets its long system prompt spilled into a file.
void apply_prepared_launch(std::vector<std::string>& command,
                           const std::optional<LaunchScopedSettingsFile>& settings);

// `git` and `gh` resolved past the session shims, then started with piped, captured output.
common::Result<std::unique_ptr<ravelproc::NativeProcess>> spawn_captured_backend(
    std::vector<std::string> argv, const std::optional<std::filesystem::path>& cwd,
    std::vector<std::pair<std::string, std::string>> env);

// The loop verifier: the prepared launch applied to `args`, started captured.
common::Result<std::unique_ptr<ravelproc::NativeProcess>> build_verifier_command(
    const PreparedBackendLaunch& prepared, std::vector<std::string> args,
    const std::optional<std::filesystem::path>& cwd);
// A run in a pseudo-terminal: the prepared launch applied to `args`, ready to start.
ravelproc::PtyResult<std::unique_ptr<ravelproc::NativePtyProcess>> build_pty_command(
    const PreparedBackendLaunch& prepared, std::vector<std::string> args,
    const std::optional<std::filesystem::path>& cwd, std::uint16_t rows, std::uint16_t cols);

}  // namespace dorv::foreground_runtime
