#pragma once
// The first steps of the launch road, in their order: the trace clock, the crash role
// "foreground", the verbose log file (with --verbose), the hot-reload unlock, and the terminal
// title with its keeper. Each step reports its own trouble and never stops the launch.
#include "entry/console_title.hpp"

namespace dorv::main {

struct LaunchStartOptions {
  bool verbose = false;
  bool set_title = true;  // a launch that runs an agent in this terminal
  // Off for a run that only explains the launch: it ends at once and keeps no executable busy,
  // so copying the whole executable back to its path would be work for nothing.
  bool unlock = true;
  // The title keeper's CPU figure when the daemon wrote no metrics file.
  console_title::MetricsQuery title_metrics;
};

void launch_start(const LaunchStartOptions& options);

}  // namespace dorv::main
