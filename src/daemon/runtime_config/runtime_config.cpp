/*
 * Works out how the daemon should run from two sources. The environment decides between the
 * production profile and a test profile with short limits, and the user's settings document
 * supplies intervals and timeouts. Each setting is checked by itself, so one bad value falls back
 * to its default without touching the others, and a file that cannot be used yields the defaults
 * plus a text for the user. The test activity clock is shared between threads under its mutex.
 */
#include "daemon/runtime_config/runtime_config.hpp"

#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "core/main/home.hpp"
#include "core/state_paths.hpp"
#include "strict_json/document.hpp"

namespace dorv::daemon::runtime_config {

std::optional<std::uint64_t> parse_env_number(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  // One plus sign is removed because from_chars accepts none: "+5" gives 5, while "++5" still
  // starts with a plus and gives none.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Overflow shows in ec and trailing text in p, which then stops before the end, so "12s" is
  // refused rather than read as 12.
  if (ec != std::errc() || p != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

namespace {
std::optional<std::uint64_t> env_number(std::string_view name) {
  auto v = common::env::get(name);
  if (!v) return std::nullopt;
  return parse_env_number(std::string_view(*v));
}
}  // namespace

DaemonRuntimeProfile load_runtime_profile() {
  DaemonRuntimeProfile p;
  // Outside test mode the other test variables are not read, and both test limits stay unset.
  if (!common::env::is_one("DORV_DAEMON_TEST_MODE")) return p;
  p.test_mode = true;
  p.test_max_lifetime =
      std::chrono::seconds(env_number("DORV_DAEMON_TEST_MAX_LIFETIME_SECS").value_or(300));
  p.test_idle_timeout =
      std::chrono::seconds(env_number("DORV_DAEMON_TEST_IDLE_TIMEOUT_SECS").value_or(30));
  p.host_scans_enabled = common::env::is_one("DORV_DAEMON_TEST_HOST_SCANS");
  p.periodic_maintenance_enabled = false;
  return p;
}

void touch_test_activity(TestRuntime& t, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(t.mu);
  t.last_activity = now;
}

std::chrono::steady_clock::duration test_idle(TestRuntime& t,
                                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(t.mu);
  // Another thread may record activity later than the caller's now; the idle time is then zero
  // rather than negative.
  return now > t.last_activity ? now - t.last_activity : std::chrono::steady_clock::duration{};
}

namespace {
// The member at `path` below `doc`, or null when one of its objects is missing.
const nlohmann::json* member_at(const nlohmann::json& doc,
                                std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &doc;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}
}  // namespace

DaemonSettings daemon_settings_from(const nlohmann::json& doc) {
  DaemonSettings s;
  auto number = [&](std::initializer_list<std::string_view> path) -> std::optional<std::uint64_t> {
    const nlohmann::json* v = member_at(doc, path);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A document built in code may hold 5 as a signed number, which counts too. Values such as -5,
    // 2.5 or "5" give none.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return std::nullopt;
  };
  if (auto v = number({"daemon", "idle_timeout_secs"}); v && *v > 0) s.idle_timeout_secs = v;
  if (auto v = number({"daemon", "orphan_sweep", "interval_ms"}); v && *v > 0)
    s.orphan_sweep_interval_ms = *v;
  // A grace below one second is raised, so 400 becomes 1000; 0 is ignored and leaves the default
  // of 10000.
  if (auto v = number({"daemon", "orphan_sweep", "grace_ms"}); v && *v > 0)
    s.orphan_sweep_grace_ms = std::max<std::uint64_t>(*v, 1000);
  // Values outside the range are not clamped: 100 leaves the default of 2000 instead of giving
  // 250.
  if (auto v = number({"daemon", "proc_sampler", "interval_ms"}); v && *v >= 250 && *v <= 60000)
    s.proc_sampler_interval_ms = *v;
  return s;
}

DaemonSettingsReading read_daemon_settings(const std::filesystem::path& file) {
  DaemonSettingsReading out;
  auto text = common::read_file(file, 8 * common::kMiB);
  if (!text) {
    // A missing file is the normal case of a user without settings, so it is no problem to report.
    if (text.error().code != ENOENT)
      out.problem = fmt::format("{}; the daemon uses its default settings", text.error().message());
    return out;
  }
  auto doc = strict_json::parse_document(*text);
  if (!doc) {
    out.problem = fmt::format("{}: {}; the daemon uses its default settings", file.string(),
                              doc.error().message());
    return out;
  }
  out.settings = daemon_settings_from(nlohmann::json(*doc));
  return out;
}

DaemonSettings load_daemon_settings() {
  auto home = main::home_dir();
  if (!home) return {};
  auto reading = read_daemon_settings(*home / ".dorv" / "settings.json");
  if (reading.problem) {
    // The settings are read again at every use: say each distinct problem once per process.
    static std::mutex mu;
    static std::set<std::string> said;
    std::lock_guard lock(mu);
    if (said.insert(*reading.problem).second) common::log::warning("{}", *reading.problem);
  }
  return reading.settings;
}

}  // namespace dorv::daemon::runtime_config
