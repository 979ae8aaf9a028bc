#pragma once
// Low-space mode: when Claude Code runs from a temporary agent home, the logs the system and
// Claude Code keep in the home directory are moved into that home's `logs` folder (owner-only,
// owned by this user) by links, and kept under a size cap there while the launch runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace dorv::low_space_mode {

inline constexpr std::uint64_t kLogCapBytes = 67108864;
inline constexpr std::chrono::seconds kPurgeThrottle{30};

// True when a new link was made, false when the source already was that link, or the refusal.
std::variant<bool, std::string> redirect_log_dir(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination);
// Deletes the oldest files below `folder` (links neither entered nor counted) until at most half
// of `cap` remains, when the folder holds more than `cap`; the bytes deleted.
std::uint64_t purge_oldest_logs(const std::filesystem::path& folder, std::uint64_t cap);
// The `logs` folder of a temporary agent home, made owner-only; the refusal when the agent home
// or that folder is not a real folder of this user that nobody else may write.
std::variant<std::filesystem::path, std::string> private_logs_folder(
    const std::filesystem::path& agent_home);

// The running watcher "dorv-temp-log-purge"; it stops when this is destroyed.
class LogPurgeWatcher {
 public:
  explicit LogPurgeWatcher(std::filesystem::path logs);
  ~LogPurgeWatcher();
  LogPurgeWatcher(const LogPurgeWatcher&) = delete;
  LogPurgeWatcher& operator=(const LogPurgeWatcher&) = delete;
  std::uint64_t purges() const;
  // Whether its watch is in place (false for good when the watcher could not start).
  bool watching() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// Enters low-space mode for a launch of the harness at `harness_exe`: nothing when it does not
// run from a temporary agent home or no home directory is known. The watcher it returns keeps the
// logs trimmed while its owner keeps it.
std::unique_ptr<LogPurgeWatcher> enter_low_space_mode(const std::filesystem::path& harness_exe);
// The same with the home directory and the agent home given (a test seam).
std::unique_ptr<LogPurgeWatcher> enter_low_space_mode_at(const std::filesystem::path& home,
                                                         const std::filesystem::path& agent_home);

}  // namespace dorv::low_space_mode
