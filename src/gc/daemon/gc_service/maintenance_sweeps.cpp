/*
 * Reclaims disk space on a timer: old session folders, session scratch, build targets and trash
 * above its cap. A ticker thread wakes at an interval or on request, runs its short steps and
 * starts the sweep it was given on a second thread, at most one at a time. The maintenance sweeps
 * first measure free space: when it is low they run without further conditions, otherwise a busy
 * machine postpones them, and stamp files with the last run decide whether session folders and
 * build targets are due. Unusable environment settings fall back to defaults.
 */
#include "gc/daemon/gc_service/maintenance_sweeps.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/process_scan/scan.hpp"
#include "core/rm_tool/remove_tree.hpp"
#include "gc/daemon/gc_service/target_sweep.hpp"
#include "gc/daemon/gc_service/trash_cap.hpp"
#include "gc/session_tmp_continuation/scratch_root.hpp"
#include "guards/rm_tool/reap.hpp"

namespace dorv::daemon::gc_service {

namespace fs = std::filesystem;

namespace {

// Six hours, 30 days and 48 hours, in seconds.
constexpr std::uint64_t kSessionStateIntervalSecs = 21600;
constexpr std::int64_t kNotableMaxAgeSecs = 2592000;
constexpr std::int64_t kAmbientMaxAgeSecs = 172800;

std::optional<fs::path> home_state_dir() {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / ".dorv" / "state";
}

// "<pid>__<start>": a 32-bit pid and a 64-bit start, each with an optional "+".
std::optional<std::uint32_t> session_dir_pid(std::string_view name) {
  // Splits at the first "__" and needs numbers on both sides, though only the pid is returned:
  // "12__345" gives 12, while "12_345" and "12__x" are not session folders.
  auto sep = name.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  auto pid =
      common::parse_decimal<std::uint32_t>(name.substr(0, sep), common::LeadingPlus::allowed);
  auto start =
      common::parse_decimal<std::uint64_t>(name.substr(sep + 2), common::LeadingPlus::allowed);
  if (!pid || !start) return std::nullopt;
  return pid;
}

common::IoError io_error(const fs::path& p, const std::error_code& ec) {
  return common::IoError::from_errno(ec.value(),
                                     fmt::format("read {}: {}", p.string(), ec.message()));
}

void run_session_state_sweep(bool only_when_due) {
  auto state = home_state_dir();
  if (!state) return;
  const fs::path stamp = *state / "session-state-sweep.last";
  const std::int64_t now = common::unix_seconds_now();
  if (only_when_due && !stamp_due(stamp, now, kSessionStateIntervalSecs)) return;
  auto report = sweep_session_state_dirs(*state / "sessions", now);
  if (!report) {
    common::log::plain("session-state sweep error: {}", report.error().message());
    return;
  }
  // Reached only after a sweep without error, so a failed one stays due. A stamp that cannot be
  // written ends just the timed run; a forced run still reports what it removed.
  if (auto w = write_last_run_stamp(stamp, now); !w && only_when_due) {
    common::log::plain("session-state sweep error: {}", w.error().message());
    return;
  }
  if (report->removed != 0)
    common::log::plain(
        "session-state sweep: removed {} session{}, kept {} live and {} notable, {} skipped",
        report->removed, report->removed == 1 ? "" : "s", report->kept_live, report->kept_notable,
        report->skipped);
}

// Machine-wide busy share between two samples of /proc/stat 200 ms apart.
std::optional<double> machine_cpu_pct() {
  auto sample = []() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    std::ifstream in("/proc/stat");
    std::string cpu;
    if (!(in >> cpu) || cpu != "cpu") return std::nullopt;
    std::uint64_t total = 0, idle = 0, v = 0;
    for (int i = 0; i < 8 && (in >> v); ++i) {
      total += v;
      if (i == 3 || i == 4) idle += v;  // idle, iowait
    }
    return std::pair{total, idle};
  };
  auto a = sample();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto b = sample();
  // Without progress between the samples there is no share to compute and the division would be by
  // zero. With 800 ticks passed and 200 of them idle the result is 75.
  if (!a || !b || b->first <= a->first) return std::nullopt;
  double total = static_cast<double>(b->first - a->first);
  double idle = static_cast<double>(b->second - a->second);
  return 100.0 * (total - idle) / total;
}

}  // namespace

// Tells whether a session's log holds more than the four routine events below. A log that cannot
// be read or parsed counts as notable, which gives the folder the longer retention; a session
// without a log file is ambient.
bool session_has_notable_events(const fs::path& dir) {
  const fs::path log = dir / "bridge.jsonl";
  std::error_code ec;
  if (!fs::is_regular_file(log, ec)) return false;
  auto text = common::read_file(log, 64 * common::kMiB);
  if (!text || !common::utf8::valid(*text)) return true;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = common::utf8::trim_white_space(line);
    if (l.empty()) continue;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return true;
    auto ev = j.find("event");
    if (ev == j.end() || !ev->is_string()) return true;
    const auto& e = ev->get_ref<const std::string&>();
    if (e != "admission_queued" && e != "admission_acquired" && e != "model_substituted" &&
        e != "catalog_advertised")
      return true;
  }
  return false;
}

common::Result<SessionStateSweepReport, common::IoError> sweep_session_state_dirs(
    const fs::path& sessions, std::int64_t now_unix,
    const std::function<void(const fs::path&)>& before_remove) {
  SessionStateSweepReport report;
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec == std::errc::no_such_file_or_directory) return report;
  if (ec) return std::unexpected(io_error(sessions, ec));
  // Removal is confined below the folder's real location.
  fs::path root = fs::canonical(sessions, ec);
  if (ec) return std::unexpected(io_error(sessions, ec));
  (void)rm_tool::resume_interrupted_removals(root);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ++report.skipped;
      break;
    }
    const std::string name = it->path().filename().string();
    struct stat st {};
    // A link is never a session folder: following it could reach a folder outside.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!common::utf8::valid(name)) continue;
    auto pid = session_dir_pid(name);
    if (!pid) continue;
    // The pid alone decides: the start in the name is not compared, so a reused pid keeps the
    // folder until that process ends.
    if (process_scan::process_start_secs(*pid)) {
      ++report.kept_live;
      continue;
    }
    // A modification time in the future counts as age 0 and keeps the folder.
    std::int64_t age = std::max<std::int64_t>(0, now_unix - st.st_mtim.tv_sec);
    const bool notable = session_has_notable_events(it->path());
    // The limit itself still keeps: an ambient folder goes at 172801 seconds, not at 172800.
    // Ambient folders kept here appear in no counter.
    if (age <= (notable ? kNotableMaxAgeSecs : kAmbientMaxAgeSecs)) {
      if (notable) ++report.kept_notable;
      continue;
    }
    const fs::path target = root / name;
    // The audit record comes before the removal, and without one nothing is removed.
    auto audit = gc::delete_audit::append_audit_record(
        "gc.session-state", target,
        notable ? "session-state notable stale>30d" : "session-state ambient stale>48h");
    if (audit && before_remove) before_remove(target);
    if (!audit || !rm_tool::remove_tree_beneath(root, target)) {
      ++report.skipped;
      continue;
    }
    ++report.removed;
  }
  return report;
}

common::Result<void, common::IoError> write_last_run_stamp(const fs::path& stamp,
                                                           std::int64_t now_unix) {
  if (now_unix < 0)
    return std::unexpected(common::IoError::from_errno(EINVAL, "system clock before UNIX epoch"));
  return state_paths::write_file_atomic(stamp, std::to_string(now_unix),
                                        common::atomic_file::Sync::scratch);
}

std::optional<std::uint64_t> read_last_run_stamp(const fs::path& stamp) {
  auto text = common::read_file(stamp, 4096);
  if (!text) return std::nullopt;
  return common::parse_decimal<std::uint64_t>(common::ascii::trim(*text),
                                              common::LeadingPlus::allowed);
}

bool stamp_due(const fs::path& stamp, std::int64_t now_unix, std::uint64_t interval_secs) {
  auto last = read_last_run_stamp(stamp);
  if (!last || now_unix < 0) return true;
  auto now = static_cast<std::uint64_t>(now_unix);
  // A stamp from the future, left by a clock set back, is due and must not reach the unsigned
  // subtraction. With 1000 stored and an interval of 21600, 22599 is too early and 22600 is due.
  return *last > now || now - *last >= interval_secs;
}

void sweep_session_state_if_due() {
  run_session_state_sweep(true);
}
void sweep_session_state_now() {
  run_session_state_sweep(false);
}

common::Result<std::uint64_t> free_space_for_path(const fs::path& path) {
  std::error_code ec;
  fs::path p = path;
  // A relative path could run out of parents before reaching an existing folder, so it is made
  // absolute first.
  if (p.is_relative()) {
    auto cwd = fs::current_path(ec);
    if (ec) return common::fail("current_dir: " + ec.message());
    p = cwd / p;
  }
  struct statvfs vs {};
  // Climbs to the nearest ancestor the call accepts, so a folder not yet created is measured by
  // the disk it would be on; the root, its own parent, ends the loop.
  for (fs::path at = p;; at = at.parent_path()) {
    if (::statvfs(at.c_str(), &vs) == 0)
      return static_cast<std::uint64_t>(vs.f_bavail) * static_cast<std::uint64_t>(vs.f_frsize);
    if (at == at.parent_path()) break;
  }
  return common::fail("no mounted disk found for " + p.string());
}

float sweep_max_cpu_pct(std::optional<std::string> value) {
  if (!value) return 60.0f;
  std::string t(common::ascii::trim(*value));
  char* end = nullptr;
  float v = t.empty() ? 0.0f : std::strtof(t.c_str(), &end);
  // The whole text has to be one positive finite number: "75%", "0" and "inf" all give 60. No
  // upper limit applies, so "250" is returned as it is.
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v) || v <= 0.0f) return 60.0f;
  return v;
}

// "1.5" gives 1610612736 bytes. Unlike the CPU limit, 0 is accepted here, and no free space is
// ever below it.
std::uint64_t gib_level_bytes(std::optional<std::string> value, std::uint64_t fallback) {
  if (!value) return fallback;
  std::string t(common::ascii::trim(*value));
  char* end = nullptr;
  double v = t.empty() ? -1.0 : std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v) || v < 0.0) return fallback;
  double bytes = std::round(v * 1073741824.0);
  // The literal rounds to 2^64 as a double; converting a value that large to the integer type
  // would be undefined, so it becomes the maximum.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t warn_free_bytes(std::optional<std::string> value) {
  // 10 GiB: 10 * 1073741824.
  return gib_level_bytes(std::move(value), 10737418240ull);
}

bool env_flag(std::optional<std::string> value, bool fallback) {
  if (!value) return fallback;
  auto t = common::ascii::lower(common::ascii::trim(*value));
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  // Unknown words such as "2" or "enabled" keep the fallback; they do not mean off.
  return fallback;
}

void run_target_sweep(const std::vector<fs::path>& roots, bool only_when_due) {
  if (roots.empty()) return;
  auto state = home_state_dir();
  // A timed run needs the stamp, and without a home folder there is none; a forced run goes on
  // unrecorded. This also makes the dereference of stamp below valid.
  if (!state && only_when_due) return;
  const std::int64_t now = common::unix_seconds_now();
  std::optional<fs::path> stamp;
  if (state) stamp = *state / "target-sweep.last";
  if (only_when_due && !stamp_due(*stamp, now, kTargetSweepIntervalSecs)) return;
  auto report = sweep_stale_targets(roots, now, target_sweep_stale_secs());
  if (stamp)
    if (auto w = write_last_run_stamp(*stamp, now); !w && only_when_due) {
      common::log::plain("target sweep error: {}", w.error().message());
      return;
    }
  if (report.removed != 0 || report.skipped != 0)
    common::log::plain("{}", target_sweep_summary(report));
}

void run_maintenance_sweeps(std::uint64_t low_space_bytes,
                            const gc::session_tmp_continuation::ProgressSink& tmp_progress) {
  namespace tmp = gc::session_tmp_continuation;
  std::vector<fs::path> watched;
  if (auto root = tmp::session_tmp_root()) watched.push_back(*root);
  const auto targets = target_sweep_roots();
  watched.insert(watched.end(), targets.begin(), targets.end());
  bool low_space = false;
  for (const auto& root : watched) {
    auto free = free_space_for_path(root);
    if (free && *free < low_space_bytes) {
      low_space = true;
      break;
    }
  }
  if (low_space) {
    sweep_session_state_now();
    (void)tmp::sweep_session_tmp(tmp::SweepMode::now, tmp_progress);
    run_target_sweep(targets, false);
    enforce_trash_cap();
    return;
  }
  const float cap = sweep_max_cpu_pct(common::env::get("DORV_GC_SWEEP_MAX_CPU_PCT"));
  // An unknown load does not hold the sweeps back. A load above the cap ends the pass here, trash
  // cap included.
  if (auto usage = machine_cpu_pct(); usage && *usage > cap) return;
  sweep_session_state_if_due();
  (void)tmp::sweep_session_tmp(tmp::SweepMode::when_due, tmp_progress);
  run_target_sweep(targets, true);
  enforce_trash_cap();
}

std::chrono::seconds gc_tick_interval() {
  // The cap of 2^32 seconds is about 4.3e18 nanoseconds, which still fits a signed 64-bit count;
  // zero or unreadable text gives the hour.
  if (auto v = common::env::get("DORV_GC_TICK_SECS"))
    if (auto n = common::parse_decimal<std::uint64_t>(common::ascii::trim(*v)); n && *n > 0)
      return std::chrono::seconds(std::min<std::uint64_t>(*n, 1ull << 32));
  return std::chrono::hours(1);
}

void run_gc_tick_steps() {
  if (auto trash = state_paths::trash_dir())
    if (auto n = rm_tool::reap_rm_trash(*trash, std::chrono::system_clock::now()); n != 0)
      common::log::plain("gc tick: unregistered rm trash removed {}", n);
}

GcTicker::GcTicker(std::chrono::milliseconds interval, Sweep sweep, std::function<void()> steps,
                   JobGuard begin_job)
    : sweep_(std::move(sweep)), steps_(std::move(steps)), begin_job_(std::move(begin_job)) {
  // Started in the body, after the members tick() reads have been set. The first tick comes one
  // interval later unless tick_now() wakes it.
  ticker_ = std::jthread([this, interval](std::stop_token stop) {
    common::set_thread_name("dorv-gc-tick");
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // The flag keeps a wake-up that arrives during a tick, and several of them merge into one.
        // The lock ends with this block because tick() takes mu_ itself.
        cv_.wait_for(lock, stop, interval, [&] { return wake_; });
        if (stop.stop_requested()) return;
        wake_ = false;
      }
      tick();
    }
  });
}

GcTicker::~GcTicker() {
  // The ticker goes first, so no new sweep can start while the last one is waited for; a running
  // sweep is not interrupted.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard lock(mu_);
  if (sweeper_.joinable()) sweeper_.join();
}

void GcTicker::tick_now() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void GcTicker::tick() {
  const auto job = begin_job_ ? begin_job_() : nullptr;
  // The steps run on each tick, even when the sweep below is refused.
  if (steps_) steps_();
  bool expected = false;
  // Claims the flag in one atomic step; it stays set until the sweep finishes or its thread fails
  // to start.
  if (!running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    ++refused_;
    return;
  }
  const std::uint64_t low_space = warn_free_bytes(common::env::get("DORV_GC_WARN_FREE_GB"));
  std::lock_guard lock(mu_);
  // The previous sweep has finished (the flag was clear): collect it before the next.
  if (sweeper_.joinable()) sweeper_.join();
  try {
    sweeper_ = std::jthread([this, low_space] {
      common::set_thread_name("dorv-gc-sweep");
      auto sweep_job = begin_job_ ? begin_job_() : nullptr;
      sweep_(low_space);
      running_.store(false, std::memory_order_release);
      sweep_job.reset();  // after the flag: a tick that sees the sweep done finds the daemon busy
    });
    ++started_;
  } catch (const std::system_error&) {
    // If no thread could be created, nothing else would clear the flag and every later tick would
    // be refused.
    running_.store(false, std::memory_order_release);
  }
}

}  // namespace dorv::daemon::gc_service
