#include "main/main/loop_entry.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "agents/command/builder.hpp"
#include "cli/cli/work_args.hpp"
#include "common/log.hpp"
#include "core/path_norm.hpp"
#include "runner/loop_files/loop_folder.hpp"
#include "runner/runner/loop_config.hpp"

namespace dorv::main {

namespace fs = std::filesystem;

std::optional<int> loop_pre_launch(args::Args& a) {
  if (!a.command || a.command->id != cli::CommandId::Loop) return std::nullopt;
  auto* l = std::any_cast<cli::LoopArgs>(&a.command->record);
  if (!l) return std::nullopt;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const fs::path root = path_norm::find_git_root(cwd);
  if (l->message && !a.dry_run) {
    auto queued = loop_files::queue_loop_message(root, *l->message);
    if (!queued) {
      common::log::plain("failed to queue loop message: {}", queued.error().message());
      return 1;
    }
    common::log::plain("queued message for next iteration: {}", queued->string());
    if (!l->task) return 0;
  }
  std::optional<fs::path> explicit_path;
  if (l->config) explicit_path = root / *l->config;
  auto loaded = runner::load_loop_config(root, explicit_path);
  if (!loaded) {
    common::log::plain("{}", loaded.error().message());
    return 2;
  }
  if (*loaded) common::log::plain("using loop config {}", (*loaded)->path.string());
  const auto merged = runner::merge_loop_config(*loaded ? (*loaded)->config : runner::LoopConfig{},
                                                runner::loop_config_from_args(a.raw_args, *l));
  l->task = merged.task;
  l->min_iterations = merged.min_iterations;
  if (merged.loop_count) l->loop_count = *merged.loop_count;
  l->done = merged.done;
  l->no_done = merged.no_done.value_or(false);
  l->repeat = merged.repeat;
  l->interval = merged.interval;
  l->refresh = merged.refresh.value_or(false);
  if (!l->message && merged.message && !a.dry_run)
    (void)loop_files::queue_loop_message(root, *merged.message);
  if (!a.dry_run) (void)runner::write_loop_config(merged, root);
  if (l->min_iterations) {
    if (*l->min_iterations - 1u >= l->loop_count) {
      std::fputs("error: --min-iterations must be between 1 and --loop-count\n", stderr);
      return 2;
    }
    if (l->no_done || l->repeat || a.detach || a.detachable || a.transcript) {
      std::fputs(
          "error: --min-iterations requires a direct loop with DONE/BLOCKED markers enabled\n",
          stderr);
      return 2;
    }
  }
  if (l->repeat && !l->done && !l->no_done)
    common::log::warning(
        "`--repeat` implies `--no-done`; DONE marker injection/checking is disabled.");
  return std::nullopt;
}

}  // namespace dorv::main
