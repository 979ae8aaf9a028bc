// Spawn-and-wait of /bin/true through NativeProcess against a bare posix_spawn + waitpid loop.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ravelproc/native_process.hpp"

// Both benchmarks time whole start-and-wait cycles in wall-clock time, one child per iteration, so
// nothing of a child is carried into the next. The bare loop hands environ to the child unchanged.
extern char** environ;

namespace {

void BM_BarePosixSpawn(benchmark::State& state) {
  // argv takes pointers to mutable char, hence a writable array rather than the literal.
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0)
      state.SkipWithError("spawn");
    int st;
    waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

void BM_NativeProcessTrue(benchmark::State& state) {
  for (auto _ : state) {
    ravelproc::ProcessConfig cfg;
    cfg.command = ravelproc::ProcessCommand::args({"/bin/true"});
    cfg.stdin_mode = ravelproc::StdinMode::Null;
    // Registered with 0 and 1, so the same cycle is reported without and with capture.
    cfg.capture = state.range(0) != 0;
    ravelproc::NativeProcess p(cfg);
    if (!p.start()) state.SkipWithError("start");
    // A wait that yields no exit code becomes -1 and is reported like a non-zero exit.
    if (p.wait(std::nullopt).value_or(-1) != 0) state.SkipWithError("wait");
  }
}
BENCHMARK(BM_NativeProcessTrue)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
