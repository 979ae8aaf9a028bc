// In-process cost of the command line: building the root command, and a whole pre-scanned parse.
#include <benchmark/benchmark.h>

#include "cli/args/parser_thread.hpp"
#include "cli/args/prescan.hpp"

// Times the command-line parser inside one process, so no process start is in the figures. Each
// result goes through DoNotOptimize, which keeps the compiler from dropping the work being timed.
static void BM_BuildRootCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dorv::args::root_command());
}
BENCHMARK(BM_BuildRootCommand);

static void BM_ParseVersion(benchmark::State& state) {
  for (auto _ : state) {
    // The argument list is built inside the loop, so its cost is timed too.
    auto r = dorv::args::try_parse_with_prescan({"dorv", "--version"});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseVersion);

static void BM_ParseLaunchLine(benchmark::State& state) {
  for (auto _ : state) {
    auto r = dorv::args::try_parse_with_prescan(
        {"dorv", "--model", "opus", "-p", "fix it", "--max-turns", "5", "--", "-x"});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseLaunchLine);

BENCHMARK_MAIN();
