#pragma once
// After every loop iteration: did the agent declare the task DONE or BLOCKED (marker files first,
// then marker lines in its output), and does the loop stop (with which exit code) or go on. A DONE
// claim is handed to the completion verification before it counts.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agents/command/loop_task.hpp"
#include "core/launch_plan/records.hpp"
#include "runner/loop_files/loop_dashboard.hpp"
#include "runner/runner_loop_verification/verify.hpp"

namespace dorv::runner {

struct DetectedMarker {
  command::loop_task::MarkerSignal::Kind kind = command::loop_task::MarkerSignal::Kind::None;
  std::string text;
  bool from_file = false;
};

// What the outcome of an iteration needs beyond the plan: the verifier's launch, the interrupt
// flag, the feedback slot of the run and the loop view when one is open.
struct SettleContext {
  runner_loop_verification::VerifierLaunch verifier;
  std::atomic<bool>* interrupted = nullptr;
  runner_loop_verification::VerificationFeedback* feedback = nullptr;
  loop_files::LoopDashboard* dashboard = nullptr;
};

// `output`: what the agent printed (subprocess mode); empty in terminal mode.
DetectedMarker detect_loop_marker(const launch_plan::LaunchPlan& plan, std::uint32_t iteration,
                                  std::string_view output);
// (stop, exit code).
std::pair<bool, std::int32_t> settle_iteration(const launch_plan::LaunchPlan& plan,
                                               std::uint32_t iteration, std::string_view output,
                                               SettleContext& context);
std::pair<bool, std::int32_t> settle_pty_iteration(const launch_plan::LaunchPlan& plan,
                                                   std::uint32_t iteration, SettleContext& context);
// True when a DONE written before the minimum iteration could not be removed.
bool clear_early_done(const launch_plan::LaunchPlan& plan, std::uint32_t iteration);
// (decided, exit code): with markers, the diagnostics and exit code 2.
std::pair<bool, std::int32_t> report_iterations_exhausted(const launch_plan::LaunchPlan& plan);

}  // namespace dorv::runner
