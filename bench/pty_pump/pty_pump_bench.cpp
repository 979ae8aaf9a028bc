// The benchmark is the user's terminal: it holds a pseudo-terminal and reads what reaches it.
// "pump" runs the producer through dorv's PTY pump (the runner's test host); "relay" runs it
// through script(1), a plain read/write loop between two pseudo-terminals. Compare the two rows
// of one run: the machines are shared and noisy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ravelproc/pty.hpp"

namespace {

constexpr std::size_t kBytes = 32u << 20;

std::vector<std::string> wrap(bool pump, const std::string& script) {
  if (pump) return {DORV_PTY_HOST, "--", "/bin/sh", "-c", script};
  return {"/usr/bin/script", "-qfec", script, "/dev/null"};
}

void Throughput(benchmark::State& state, bool pump) {
  const std::string producer = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x";
  for (auto _ : state) {
    auto p = ravelproc::NativePtyProcess::create(wrap(pump, producer), std::nullopt, std::nullopt,
                                                 50, 200);
    if (!p || !(*p)->start()) {
      state.SkipWithError("cannot start");
      return;
    }
    std::size_t got = 0;
    while (true) {
      auto c = (*p)->read_chunk(5.0);
      if (!c) break;
      if (*c) got += std::count((*c)->begin(), (*c)->end(), 'x');
    }
    (void)(*p)->wait(10.0);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void Keystroke(benchmark::State& state, bool pump) {
  auto p = ravelproc::NativePtyProcess::create(wrap(pump, "stty raw -echo; cat"), std::nullopt,
                                               std::nullopt, 50, 200);
  if (!p || !(*p)->start()) {
    state.SkipWithError("cannot start");
    return;
  }
  // Let the child settle into raw mode.
  for (int i = 0; i < 20; ++i) (void)(*p)->read_chunk(0.05);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)(*p)->write("k", false);
    bool seen = false;
    while (!seen) {
      auto c = (*p)->read_chunk(2.0);
      if (!c || !*c) break;
      seen = (*c)->find('k') != std::string::npos;
    }
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  (void)(*p)->kill_tree();
}

}  // namespace

BENCHMARK_CAPTURE(Throughput, relay, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(Throughput, pump, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(Keystroke, relay, false)->Iterations(200);
BENCHMARK_CAPTURE(Keystroke, pump, true)->Iterations(200);

BENCHMARK_MAIN();
