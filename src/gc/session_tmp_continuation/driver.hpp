#pragma once
// The scheduled runs of the scratch sweep: the run stamp "session-tmp-sweep.last" and the lock
// "session-tmp-sweep.lock" in ~/.dorv/state, steps repeated while a pass advances, the progress
// lines on standard error and the progress event through the caller's sink.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gc/session_tmp_continuation/sweep.hpp"

namespace dorv::gc::session_tmp_continuation {

inline constexpr std::uint64_t kSweepIntervalSecs = 21600;

// Receives each step's progress with the state folder the files live in.
using ProgressSink =
    std::function<void(const std::filesystem::path& state_dir, const SweepProgress& progress)>;

// The fields of the daemon event "session_tmp_sweep_progress", in their order.
std::vector<std::pair<std::string, nlohmann::ordered_json>> progress_event_fields(
    const SweepProgress& p);
// The lines a step's progress logs (persistent failure, abandoned items, summary, large dirs).
std::vector<std::string> progress_log_lines(const SweepProgress& p);

enum class SweepMode { when_due, now };
enum class SweepRun { skipped, completed, failed };

// One run over `state_dir` (holding the stamp, lock and work file) and `root`: nothing when the
// lock is held elsewhere or (when due only) no pass is unfinished and the stamp is fresh;
// otherwise steps until the queue is empty or a step advances nothing.
SweepRun run_session_tmp_sweep(const std::filesystem::path& state_dir,
                               const std::filesystem::path& root, SweepMode mode,
                               const ProgressSink& sink = {});
// The same over ~/.dorv/state and ~/.dorv/tmp; skipped without a home directory.
SweepRun sweep_session_tmp(SweepMode mode, const ProgressSink& sink = {});

}  // namespace dorv::gc::session_tmp_continuation
