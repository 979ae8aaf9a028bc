// dorv_pty_host [--verbose] -- PROGRAM ARGS...: runs PROGRAM in a pseudo-terminal mirrored to
// this process's terminal and exits with its code.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "runner/runner/ctrl_c_press.hpp"
#include "runner/runner/direct_pty.hpp"

namespace {
std::atomic<bool> g_interrupted{false};
void on_signal(int) {
  g_interrupted.store(true);
}
}  // namespace

int main(int argc, char** argv) {
  dorv::runner::PtyChildRun run;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], "--verbose") == 0) run.verbose = true;
  for (++i; i < argc; ++i) run.argv.emplace_back(argv[i]);
  dorv::runner::ConsoleCtrlHandler ctrl(g_interrupted, run.verbose, true);
  return dorv::runner::run_pty_child(run, g_interrupted);
}
