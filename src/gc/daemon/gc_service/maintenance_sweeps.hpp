#pragma once
// The daemon's maintenance sweeps: the stale session-state folders of the local gateway and the
// trash cap, run one after the other on the thread "dorv-gc-sweep", and the hourly GC tick that
// starts that thread. Every removal is audited first and confined to its own root.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "core/state_paths.hpp"
#include "gc/session_tmp_continuation/driver.hpp"

namespace dorv::daemon::gc_service {

struct SessionStateSweepReport {
  std::uint64_t removed = 0;
  std::uint64_t kept_live = 0;
  std::uint64_t kept_notable = 0;
  std::uint64_t skipped = 0;
};

// A folder whose "bridge.jsonl" holds anything but the routine gateway events.
bool session_has_notable_events(const std::filesystem::path& dir);

// Removes the `<pid>__<start>` folders of `sessions` whose pid no longer runs and that are older
// than 30 days (notable) or 48 hours (ambient). A missing folder is a report of zeros.
// `before_remove` runs after a folder's audit line, just before its removal (a test seam).
common::Result<SessionStateSweepReport, common::IoError> sweep_session_state_dirs(
    const std::filesystem::path& sessions, std::int64_t now_unix,
    const std::function<void(const std::filesystem::path&)>& before_remove = {});

// Last-run stamps: the Unix second as decimal digits.
common::Result<void, common::IoError> write_last_run_stamp(const std::filesystem::path& stamp,
                                                           std::int64_t now_unix);
std::optional<std::uint64_t> read_last_run_stamp(const std::filesystem::path& stamp);
// Missing, invalid or future stamps are due, and so is one at least `interval_secs` old.
bool stamp_due(const std::filesystem::path& stamp, std::int64_t now_unix,
               std::uint64_t interval_secs);

// The session-state sweep of <home>/.dorv/state: when its 6-hour stamp is due, or at once.
void sweep_session_state_if_due();
void sweep_session_state_now();

// Free bytes of the volume holding `path` (its nearest existing ancestor), or why not.
common::Result<std::uint64_t> free_space_for_path(const std::filesystem::path& path);

// DORV_GC_SWEEP_MAX_CPU_PCT: a finite positive number, else 60.
float sweep_max_cpu_pct(std::optional<std::string> value);
// DORV_GC_WARN_FREE_GB in bytes: a finite non-negative number of GiB, else 10 GiB.
std::uint64_t warn_free_bytes(std::optional<std::string> value);
// A level in GiB as bytes: a finite non-negative number (rounded, saturating), else `fallback`.
std::uint64_t gib_level_bytes(std::optional<std::string> value, std::uint64_t fallback);
// A switch: "1", "true", "yes", "on" or "0", "false", "no", "off" (trimmed, any case), else
// `fallback`.
bool env_flag(std::optional<std::string> value, bool fallback);

// The build-target sweep over `roots` (nothing without roots): when its 24-hour stamp is due, or
// at once (low space); its summary line when it removed or skipped anything.
void run_target_sweep(const std::vector<std::filesystem::path>& roots, bool only_when_due);
inline constexpr std::int64_t kTargetSweepIntervalSecs = 86400;

// The body of "dorv-gc-sweep": low-space mode below `low_space_bytes` free on a watched volume.
// `tmp_progress` receives each step of the scratch sweep (the daemon turns it into an event).
void run_maintenance_sweeps(std::uint64_t low_space_bytes,
                            const gc::session_tmp_continuation::ProgressSink& tmp_progress = {});

// DORV_GC_TICK_SECS when a positive count of seconds, else one hour.
std::chrono::seconds gc_tick_interval();

// The steps of a tick before its sweep: the expired safe-remove trash that no registry row tracks.
void run_gc_tick_steps();

// Owns the tick thread "dorv-gc-tick" and the one sweep thread: each tick starts a sweep unless
// the previous one still runs. `tick_now` is the test hook that runs a tick at once.
class GcTicker {
 public:
  using Sweep = std::function<void(std::uint64_t low_space_bytes)>;
  // A job guard of the daemon's activity tracker: held by each tick and by the sweep thread
  // while it works, so that the daemon does not stop for idleness in the middle of them.
  using JobGuard = std::function<std::shared_ptr<void>()>;
  explicit GcTicker(
      std::chrono::milliseconds interval,
      Sweep sweep = [](std::uint64_t low) { run_maintenance_sweeps(low); },
      std::function<void()> steps = run_gc_tick_steps, JobGuard begin_job = {});
  ~GcTicker();  // stops the tick and waits for a running sweep
  GcTicker(const GcTicker&) = delete;
  GcTicker& operator=(const GcTicker&) = delete;

  void tick_now();
  // Ticks that started a sweep thread, and ticks that found one still running.
  std::uint64_t sweeps_started() const { return started_.load(); }
  std::uint64_t sweeps_refused() const { return refused_.load(); }
  bool sweep_running() const { return running_.load(std::memory_order_acquire); }

 private:
  void tick();
  Sweep sweep_;
  std::function<void()> steps_;
  JobGuard begin_job_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> started_{0}, refused_{0};
  std::mutex mu_;  // guards sweeper_ and wake_
  std::condition_variable_any cv_;
  bool wake_ = false;
  std::jthread sweeper_;
  std::jthread ticker_;
};

}  // namespace dorv::daemon::gc_service
