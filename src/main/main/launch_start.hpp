#pragma once
// The first steps of the launch road, in their order: the trace clock, the crash role
// "foreground", the verbose log file (with --verbose), the hot-reload unlock, and the terminal
// title with its keeper. Each step reports its own trouble and never stops the launch.
namespace dorv::main {

struct LaunchStartOptions {
  bool verbose = false;
  bool set_title = true;  // a launch that runs an agent in this terminal
};

void launch_start(const LaunchStartOptions& options);

}  // namespace dorv::main
