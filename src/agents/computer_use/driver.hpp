#pragma once
// Every start of the zeto-driver: its whole environment (no secrets, the permission mode, no
// telemetry default, no self-update), the display-mode probe and the X authority repair, and the
// two ways it runs (in the foreground, or piped for an MCP client of this process).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace ravelproc {
class NativeProcess;
}

namespace dorv::computer_use {

// The child's complete environment, in order; `set` drops every pair of the name first.
class EnvList {
 public:
  EnvList() = default;
  explicit EnvList(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The last pair's value.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

enum class PermissionMode : std::uint8_t { standard, unrestricted };
std::string_view permission_mode_word(PermissionMode m);

struct DisplayMode {
  enum class Kind : std::uint8_t { x11, wayland, headless, native } kind = Kind::native;
  bool xwayland = false;  // Wayland only: a DISPLAY is present too
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};
std::string display_mode_text(const DisplayMode& d);

// The probes the X authority repair makes, passed in so that a test needs no desktop.
struct FileProbes {
  struct Entry {
    std::filesystem::path path;
    std::int64_t modified = 0;
  };
  std::function<bool(const std::filesystem::path&)> exists;
  // Files only (no folders), in the order the folder yields them; empty when unreadable.
  std::function<std::vector<Entry>(const std::filesystem::path&)> list_files;
};
FileProbes real_probes();

EnvList driver_env(const std::vector<std::pair<std::string, std::string>>& process_env,
                   PermissionMode mode, bool linux_desktop, const FileProbes& probes);
DisplayMode detect_display_mode(const EnvList& env, bool linux_desktop);
std::optional<std::filesystem::path> repair_xauthority(const EnvList& env,
                                                       const FileProbes& probes);
// This process's environment as pairs.
std::vector<std::pair<std::string, std::string>> process_env();

// The driver started with `mcp` and piped streams. Its standard error is relayed to ours by a
// thread the handle owns.
class DriverProcess {
 public:
  explicit DriverProcess(std::shared_ptr<ravelproc::NativeProcess> proc);
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Writes `line` and a line feed.
  common::Result<void> write_line(std::string_view line);
  // One line of standard output (line endings stripped); none at the end of the stream or when
  // `timeout` passed first (`timed_out` tells which).
  std::optional<std::string> read_line(std::optional<std::chrono::nanoseconds> timeout,
                                       bool* timed_out = nullptr);
  // Closes the driver's input and waits for its exit: its code, or 1 when waiting fails.
  int wait();
  // Ends a driver that failed its handshake.
  void kill();

 private:
  std::shared_ptr<ravelproc::NativeProcess> proc_;
  std::jthread relay_;
};

// Runs the driver with this process's standard streams until it exits; 1 when it cannot start.
int run_driver_foreground(const std::filesystem::path& driver, const std::vector<std::string>& args,
                          const EnvList& env);
common::Result<std::shared_ptr<DriverProcess>> spawn_driver_mcp(const std::filesystem::path& driver,
                                                                const EnvList& env);

}  // namespace dorv::computer_use
