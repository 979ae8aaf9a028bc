#pragma once
// A detached daemon's start-up made observable: phase events with the time since start, a
// failing phase printed, logged and turned into exit code 1, and standard error pointed at the
// size-capped daemon.stderr.log.
#include <chrono>
#include <filesystem>
#include <string_view>

namespace dorv::daemon::startup_phases {

inline constexpr std::uint64_t kStderrLogLimit = 262144;

struct StartupPhases {
  std::filesystem::path state;
  std::chrono::steady_clock::time_point start;
};

void phase_done(const StartupPhases& p, std::string_view phase);
int phase_failed(const StartupPhases& p, std::string_view phase, std::string_view message);

std::filesystem::path stderr_log_path(const std::filesystem::path& state);
void append_to_stderr_log(const std::filesystem::path& log, std::string_view text);
void redirect_stderr_to_log(const std::filesystem::path& state);
bool stderr_redirected();
// Reports a fatal signal or an internal failure of any thread into daemon.stderr.log.
void install_daemon_panic_hook(const std::filesystem::path& state);

}  // namespace dorv::daemon::startup_phases
