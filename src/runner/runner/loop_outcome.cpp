#include "runner/runner/loop_outcome.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "runner/hold_lines/hold_lines.hpp"
#include "runner/runner/markers.hpp"

using namespace dorv::hold_lines;

namespace dorv::runner {

namespace fs = std::filesystem;
using Kind = command::loop_task::MarkerSignal::Kind;

namespace {

bool done_allowed(const launch_plan::LoopMarkers& m, std::uint32_t iteration) {
  return iteration >= m.min_iterations.value_or(1);
}

}  // namespace

DetectedMarker detect_loop_marker(const launch_plan::LaunchPlan& plan, std::uint32_t iteration,
                                  std::string_view output) {
  if (!plan.loop_markers) return {};
  const auto& m = *plan.loop_markers;
  const bool allowed = done_allowed(m, iteration);
  auto file = command::loop_task::read_marker_files({m.done_path, m.blocked_path}, allowed);
  if (file.kind != Kind::None) return {file.kind, std::move(file.text), true};
  auto line = command::loop_task::scan_output_for_marker(output, allowed);
  return {line.kind, std::move(line.text), false};
}

bool clear_early_done(const launch_plan::LaunchPlan& plan, std::uint32_t iteration) {
  if (!plan.loop_markers || !plan.loop_markers->min_iterations ||
      iteration >= *plan.loop_markers->min_iterations)
    return false;
  std::error_code ec;
  fs::remove(plan.loop_markers->done_path, ec);
  if (!ec) return false;
  eprint_or_hold_line(fmt::format("[dorv loop] could not clear early DONE: {}", ec.message()));
  return true;
}

std::pair<bool, std::int32_t> settle_iteration(const launch_plan::LaunchPlan& plan, std::uint32_t n,
                                               std::string_view output, SettleContext& ctx) {
  const auto marker = detect_loop_marker(plan, n, output);
  if (marker.kind == Kind::Blocked) {
    eprint_or_hold_line(
        marker.text.empty()
            ? fmt::format("[dorv loop] BLOCKED marker detected at iteration {}; halting.", n)
            : fmt::format("[dorv loop] BLOCKED at iteration {}: {}", n, marker.text));
    return {true, 3};
  }
  if (marker.kind == Kind::Done) {
    runner_loop_verification::VerificationFeedback scratch;
    std::atomic<bool> never{false};
    auto [stop, code] = runner_loop_verification::verify_done_claim(
        plan, ctx.verifier, n, {marker.text, marker.from_file},
        ctx.interrupted ? *ctx.interrupted : never, ctx.feedback ? *ctx.feedback : scratch,
        ctx.dashboard);
    if (stop && code == 0)
      eprint_or_hold_line(
          marker.text.empty()
              ? fmt::format("[dorv loop] DONE marker detected at iteration {}; task resolved.", n)
              : fmt::format("[dorv loop] DONE at iteration {}: {}", n, marker.text));
    return {stop, code};
  }
  if (clear_early_done(plan, n)) return {true, 1};
  return {false, 0};
}

std::pair<bool, std::int32_t> settle_pty_iteration(const launch_plan::LaunchPlan& plan,
                                                   std::uint32_t n, SettleContext& ctx) {
  SettleContext no_view = ctx;
  no_view.dashboard = nullptr;
  return settle_iteration(plan, n, {}, no_view);
}

std::pair<bool, std::int32_t> report_iterations_exhausted(const launch_plan::LaunchPlan& plan) {
  if (!plan.loop_markers) return {false, 0};
  const auto& m = *plan.loop_markers;
  eprint_or_hold_line(fmt::format(
      "[dorv loop] iteration count ({}) exhausted without a DONE marker; task did not converge.",
      plan.iterations));
  eprint_or_hold_line(fmt::format("[dorv loop] expected DONE marker at: {}", m.done_path));
  eprint_or_hold_line(fmt::format("[dorv loop] expected BLOCKED marker at: {}", m.blocked_path));
  fs::path dir = fs::path(m.done_path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    eprint_or_hold_line(fmt::format("[dorv loop] {} contents: <dir missing>", dir.string()));
  } else {
    std::vector<std::string> names, stray;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
      if (is_unrecognized_marker_file(names.back())) stray.push_back(names.back());
    }
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
      return out;
    };
    eprint_or_hold_line(fmt::format("[dorv loop] {} contents: {}", dir.string(),
                                    names.empty() ? "<empty>" : join(names)));
    if (!stray.empty())
      eprint_or_hold_line(fmt::format(
          "[dorv loop] found *.md files NOT recognized as completion markers: {}", join(stray)));
  }
  eprint_or_hold_line(
      "[dorv loop] tip: ensure the agent writes to the exact path above. ~/.loop/ and ./LOOP.md "
      "are NOT detected.");
  return {true, 2};
}

}  // namespace dorv::runner
