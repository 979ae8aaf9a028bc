#pragma once
// The daemon's profile (production or test), its settings, and where the daemon subcommands find
// the state directory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dorv::daemon::runtime_config {

struct DaemonRuntimeProfile {
  std::optional<std::chrono::seconds> test_max_lifetime;
  std::optional<std::chrono::seconds> test_idle_timeout;
  bool test_mode = false;
  bool host_scans_enabled = true;
  bool periodic_maintenance_enabled = true;
};

// Whole unsigned decimal, one optional "+", not 0; anything else is none.
std::optional<std::uint64_t> parse_env_number(std::optional<std::string_view> value);

DaemonRuntimeProfile load_runtime_profile();

struct TestRuntime {
  std::mutex mu;
  std::chrono::steady_clock::time_point last_activity;
  std::atomic<std::uint64_t> active_requests{0};
};
void touch_test_activity(TestRuntime& t, std::chrono::steady_clock::time_point now);
std::chrono::steady_clock::duration test_idle(TestRuntime& t,
                                              std::chrono::steady_clock::time_point now);

struct DaemonSettings {
  std::optional<std::uint64_t> idle_timeout_secs;  // only when above 0
  std::uint64_t orphan_sweep_interval_ms = 60000;  // the setting, before the variable
  std::uint64_t orphan_sweep_grace_ms = 10000;
  std::uint64_t proc_sampler_interval_ms = 2000;  // used when 250 to 60000
};
// From the user settings document "~/.dorv/settings.json". A missing file gives the defaults; an
// unreadable or malformed one gives the defaults too (the daemon keeps running) and a warning.
DaemonSettings load_daemon_settings();
struct DaemonSettingsReading {
  DaemonSettings settings;
  std::optional<std::string> problem;  // why the file gave the defaults, for the user
};
DaemonSettingsReading read_daemon_settings(const std::filesystem::path& file);
DaemonSettings daemon_settings_from(const nlohmann::json& doc);

}  // namespace dorv::daemon::runtime_config
