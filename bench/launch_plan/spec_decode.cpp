// A worker reads its spec once per session start and the daemon reads create requests on its
// request path: decoding the typed spec should cost no more than a generic DOM parse of the same
// bytes. Compare both on the spec file the tests' full fixture writes.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"

namespace {

std::string spec_text() {
  std::ifstream in(std::string(DORV_TEST_SOURCE_DIR) +
                   "/tests/core/launch_plan/golden/worker_spec_full.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_TypedSpecDecode(benchmark::State& state) {
  const std::string text = spec_text();
  for (auto _ : state) {
    auto spec = dorv::launch_plan::worker_launch_spec_from_slice(text);
    benchmark::DoNotOptimize(spec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TypedSpecDecode);

void BM_DomParseSameBytes(benchmark::State& state) {
  const std::string text = spec_text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DomParseSameBytes);

void BM_SpecWriteCompact(benchmark::State& state) {
  auto spec = dorv::launch_plan::worker_launch_spec_from_slice(spec_text()).value();
  for (auto _ : state) {
    auto text =
        dorv::launch_plan::worker_launch_spec_to_json(spec, dorv::launch_plan::Layout::Compact);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SpecWriteCompact);

}  // namespace

BENCHMARK_MAIN();
