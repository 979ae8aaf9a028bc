/*
 * Runs the scratch sweep as a series of steps under an exclusive lock, and reports each step. A
 * run takes the lock, decides from the work file and the stamp whether it is due, then repeats the
 * sweep step, refreshing the stamp and passing the progress to the sink and the log each time. It
 * ends when no candidates are pending or a step advances nothing. Unfinished work stays in the
 * work file for a later run.
 */
#include "gc/session_tmp_continuation/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/decimal.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/file_lock.hpp"
#include "gc/session_tmp_continuation/scratch_root.hpp"

namespace dorv::gc::session_tmp_continuation {

namespace fs = std::filesystem;

namespace {

nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}
// Paths are arbitrary bytes while JSON strings must be UTF-8, hence the lossy conversion.
nlohmann::ordered_json opt_path(const std::optional<fs::path>& p) {
  return p ? nlohmann::ordered_json(common::utf8::lossy(p->string()))
           : nlohmann::ordered_json(nullptr);
}

// Missing, unreadable, invalid or future stamps are due, and so is one at least 6 hours old.
bool stamp_due(const fs::path& stamp, std::uint64_t now) {
  // Only a short decimal number is expected, so the read is limited to 64 bytes. With now at
  // 100000, a stamp of 78400 is 21600 seconds old and due, while 78401 is not.
  auto text = common::read_file(stamp, 64);
  if (!text) return true;
  auto then = common::parse_decimal<std::uint64_t>(common::ascii::trim(*text));
  if (!then || *then > now) return true;
  return now - *then >= kSweepIntervalSecs;
}

// Closing the descriptor gives up the lock, so each return path of the run releases it without
// further code.
struct HeldLock {
  int fd = -1;
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Absent values are written as null, so the set of keys is the same for each step. Paths owned by
// others are sent as a count, not as a list.
std::vector<std::pair<std::string, nlohmann::ordered_json>> progress_event_fields(
    const SweepProgress& p) {
  return {
      {"examined", p.examined},
      {"removed_files", p.removed_files},
      {"removed_dirs", p.removed_dirs},
      {"reclaimed_bytes", p.reclaimed_bytes},
      {"pending_candidates", p.pending_candidates},
      {"advanced_steps", p.advanced_steps},
      {"current_phase", opt_text(p.current_phase)},
      {"current_path", opt_path(p.current_path)},
      {"cursor_examined", p.cursor_examined ? nlohmann::ordered_json(*p.cursor_examined)
                                            : nlohmann::ordered_json(nullptr)},
      {"pending_explore", p.pending_explore},
      {"pending_probe", p.pending_probe},
      {"pending_scan", p.pending_scan},
      {"pending_recheck", p.pending_recheck},
      {"pending_file_delete", p.pending_file_delete},
      {"pending_dir_delete", p.pending_dir_delete},
      {"failures", p.failures},
      {"pending_age_secs", p.pending_age_secs},
      {"no_progress_secs", p.no_progress_secs},
      {"retry_count", p.retry_count},
      {"persistent_failure", p.persistent_failure},
      {"abandoned", p.abandoned},
      {"foreign_owned", p.foreign_owned.size()},
      {"last_error_path", opt_path(p.last_error_path)},
      {"last_error_class", opt_text(p.last_error_class)},
      {"last_error_message", opt_text(p.last_error_message)},
  };
}

// One step can yield several lines, or none when nothing was removed, failed or is pending and no
// other condition holds. Hours are whole hours rounded down, so 50000 seconds without progress
// print as 13h. Sizes are divided by 2^30, so 1610612736 bytes print as 1.5 GB.
std::vector<std::string> progress_log_lines(const SweepProgress& p) {
  std::vector<std::string> lines;
  const std::string path =
      p.last_error_path ? common::utf8::lossy(p.last_error_path->string()) : "unknown";
  const std::string klass = p.last_error_class.value_or("unknown");
  if (p.persistent_failure)
    lines.push_back(fmt::format(
        "[dorv] session-tmp persistent failure: {} pending for {}h without progress; last error "
        "at {} ({}) — retrying",
        p.pending_candidates, p.no_progress_secs / 3600, path, klass));
  if (p.abandoned != 0)
    lines.push_back(fmt::format(
        "[dorv] session-tmp: gave up on {} entr{} after repeated failures (kept, re-checked next "
        "pass); last error at {} ({})",
        p.abandoned, p.abandoned == 1 ? "y" : "ies", path, klass));
  const std::uint64_t removed = p.removed_files + p.removed_dirs;
  if (removed != 0 || p.failures != 0 || p.pending_candidates != 0)
    lines.push_back(fmt::format(
        "[dorv] session-tmp sweep: examined {}, removed {} entr{}, {} pending, {} failed",
        p.examined, removed, removed == 1 ? "y" : "ies", p.pending_candidates, p.failures));
  for (const auto& [dir, bytes] : p.in_use_large_dirs)
    lines.push_back(
        fmt::format("[dorv] session-tmp: {} holds {:.1f} GB and is still in use (not swept)",
                    common::utf8::lossy(dir.string()), static_cast<double>(bytes) / 1073741824.0));
  return lines;
}

SweepRun run_session_tmp_sweep(const fs::path& state_dir, const fs::path& root, SweepMode mode,
                               const ProgressSink& sink) {
  // Only failures before the first step use this prefix; those inside the loop print the same text
  // in both modes.
  const char* error_prefix =
      mode == SweepMode::now ? "session-tmp sweep lock error" : "session-tmp sweep error";
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) {
    common::log::plain("{}: {}", error_prefix, ec.message());
    return SweepRun::failed;
  }
  // Declared before the descriptor is opened, so the lock lasts until the function returns,
  // including the whole step loop.
  HeldLock lock;
  const fs::path lock_path = state_dir / "session-tmp-sweep.lock";
  lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd < 0) {
    common::log::plain("{}: {}", error_prefix,
                       std::error_code(errno, std::generic_category()).message());
    return SweepRun::failed;
  }
  auto held = file_lock::try_lock(lock.fd, file_lock::Mode::exclusive);
  if (!held) {
    common::log::plain("{}: {}", error_prefix, held.error().message());
    return SweepRun::failed;
  }
  // Another holder is not an error: that run is already doing the work.
  if (!*held) return SweepRun::skipped;
  const fs::path work_file = state_dir / "session-tmp-sweep.work.json";
  const fs::path stamp = state_dir / "session-tmp-sweep.last";
  struct stat st {};
  // The due test runs under the lock, so it sees the stamp of a run that has just ended. An
  // existing work file means an unfinished pass, which goes on however fresh the stamp is.
  if (mode == SweepMode::when_due && ::stat(work_file.c_str(), &st) != 0 &&
      !stamp_due(stamp, unix_secs(std::chrono::system_clock::now())))
    return SweepRun::skipped;
  for (;;) {
    const auto now = std::chrono::system_clock::now();
    // The clock is read anew for each step, since ages and retry times are judged against it. The
    // item cap equals the step budget, so one large item may use up a whole step.
    auto step = run_sweep_step(root, work_file, now, false, kStepBudget, kStepBudget);
    if (!step) {
      common::log::plain("session-tmp sweep error: {}", step.error().message());
      return SweepRun::failed;
    }
    if (now.time_since_epoch().count() < 0) {
      common::log::plain("session-tmp sweep error: system clock before UNIX epoch");
      return SweepRun::failed;
    }
    // Stamped after each successful step and not only at the end, so a finished pass is not due
    // again until the interval has passed.
    if (auto w = common::atomic_file::write(stamp, std::to_string(unix_secs(now)), 0600,
                                            common::atomic_file::Sync::scratch);
        !w) {
      common::log::plain("session-tmp sweep error: {}", w.error().message());
      return SweepRun::failed;
    }
    // Only a pass with an empty queue has the full list of foreign paths, so an unfinished one
    // leaves the previous report alone. Failing to write the report is logged but does not fail
    // the run.
    if (step->pending_candidates == 0)
      if (auto f = write_foreign_owned_report(state_dir, step->foreign_owned); !f)
        common::log::plain("session-tmp: could not record unremovable paths: {}",
                           f.error().message());
    if (sink) sink(state_dir, *step);
    for (const auto& line : progress_log_lines(*step)) common::log::plain("{}", line);
    // The second condition ends the run when each remaining item is waiting for its retry time;
    // without it the loop would spin.
    if (step->pending_candidates == 0 || step->advanced_steps == 0) break;
  }
  return SweepRun::completed;
}

SweepRun sweep_session_tmp(SweepMode mode, const ProgressSink& sink) {
  auto home = common::home_dir();
  if (!home) return SweepRun::skipped;
  auto root = session_tmp_root();
  if (!root) return SweepRun::skipped;
  return run_session_tmp_sweep(*home / ".dorv" / "state", *root, mode, sink);
}

}  // namespace dorv::gc::session_tmp_continuation
