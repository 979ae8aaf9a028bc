#include "runner/runner/print_run.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "agents/foreground_runtime/launch.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "runner/prompt_output/render.hpp"
#include "runner/runner/progress.hpp"
#include "runner/runner/prompt_lines.hpp"

using namespace dorv::hold_lines;

namespace dorv::runner {

common::Result<RenderedRun> run_rendered_iteration(
    const foreground_runtime::PreparedBackendLaunch& prepared, std::vector<std::string> args,
    const std::optional<std::filesystem::path>& cwd, const launch_plan::LaunchPlan& plan,
    std::uint32_t iteration, std::atomic<bool>& interrupted) {
  foreground_runtime::apply_prepared_launch(args, prepared.settings);
  auto started = foreground_runtime::spawn_captured_backend(std::move(args), cwd, prepared.env);
  if (!started) return std::unexpected(started.error());
  auto& child = **started;
  RenderedRun run;
  const bool summary = plan.prompt_summary;
  const bool unicode_ok = summary && prompt_output::output_unicode_ok();
  const bool glyphs_ok = summary && prompt_output::output_glyphs_ok();
  auto state = prompt_output::new_render_state(plan.cwd ? std::filesystem::path(*plan.cwd)
                                                        : std::filesystem::path());
  bool writing = true;
  bool interrupt_sent = false;
  for (;;) {
    if (interrupted.load() && !interrupt_sent) {
      (void)child.interrupt();
      interrupt_sent = true;
    }
    auto read =
        child.read_line_timeout(ravelproc::StreamKind::Stdout, std::chrono::milliseconds(100));
    if (read.kind == ravelproc::ReadOutcome::Kind::Timeout) continue;
    if (read.kind == ravelproc::ReadOutcome::Kind::Closed) break;
    std::string line = std::move(read.line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    run.output += line + "\n";
    if (!writing) continue;
    if (summary) {
      // A write error (a closed pipe) ends the showing, never the run.
      if (write_prompt_lines(unicode_ok, glyphs_ok, prompt_output::render_event_line(state, line)))
        writing = false;
    } else if (auto text = render_progress_line(line, false)) {
      eprint_or_hold_line(*text);
    }
  }
  if (summary && writing)
    (void)write_prompt_lines(unicode_ok, glyphs_ok, prompt_output::finish_stream(state));
  if (!summary) {
    const auto stats = collect_iteration_stats(run.output);
    if (has_iteration_stats(stats)) eprint_or_hold_line(format_iteration_box(stats, iteration));
  }
  auto code = child.wait();
  if (!code) return common::fail(code.error().message());
  run.exit_code = interrupted.load() ? 130 : *code;
  return run;
}

}  // namespace dorv::runner
