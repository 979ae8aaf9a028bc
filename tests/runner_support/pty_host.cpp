// dorv_pty_host [--verbose] -- PROGRAM ARGS...: runs PROGRAM in a pseudo-terminal mirrored to
// this process's terminal and exits with its code.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/read_file.hpp"
#include "core/launch_plan/read.hpp"
#include "runner/runner/ctrl_c_press.hpp"
#include "runner/runner/direct_pty.hpp"
#include "runner/runner/loop_restart.hpp"

namespace {
// Set by the console control handler, which owns the signal handling.
std::atomic<bool> g_interrupted{false};
}  // namespace

int main(int argc, char** argv) {
  // --loop-menu: shows the loop restart menu and prints the choice.
  if (argc == 2 && std::strcmp(argv[1], "--loop-menu") == 0) {
    auto c =
        dorv::runner::run_loop_restart_menu(0, 2, dorv::runner::loop_restart_menu_state("DONE"));
    std::printf("choice:%s\n", !c                                               ? "cancel"
                               : *c == dorv::runner::LoopRestartChoice::Restart ? "restart"
                                                                                : "exit");
    return 0;
  }
  dorv::runner::PtyChildRun run;
  int i = 1;
  std::optional<std::string> plan_file;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--verbose") == 0) run.verbose = true;
    if (std::strcmp(argv[i], "--plan") == 0 && i + 1 < argc) plan_file = argv[++i];
  }
  // --plan FILE: the agent run of a launch plan, as a plain launch makes it.
  if (plan_file) {
    auto text = common::read_file(*plan_file, 1 << 20);
    if (!text) return 99;
    auto plan = dorv::launch_plan::launch_plan_from_slice(*text);
    if (!plan) {
      std::fprintf(stderr, "bad plan: %s\n", plan.error().message().c_str());
      return 99;
    }
    dorv::runner::ConsoleCtrlHandler ctrl(g_interrupted, run.verbose, true);
    // No hook tables: a plan that needs launch settings fails to prepare.
    const dorv::foreground_runtime::HookTables no_tables;
    return dorv::runner::run_direct_pty(*plan, no_tables, run.verbose, g_interrupted);
  }
  for (++i; i < argc; ++i) run.argv.emplace_back(argv[i]);
  dorv::runner::ConsoleCtrlHandler ctrl(g_interrupted, run.verbose, true);
  return dorv::runner::run_pty_child(run, g_interrupted);
}
