// The cost of one toast frame the overlay draws with kitty graphics: the card painted and encoded
// as PNG, transmitted and placed; against copying the card's pixels once (the least any frame
// costs), measured in the same run. A frame is drawn only when the toast changes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ui/toast/compositor/kitty.hpp"
#include "ui/toast/raster/raster.hpp"

namespace tr = dorv::toast::raster;
namespace tc = dorv::toast::compositor;

static void BM_ToastFrame(benchmark::State& state) {
  const auto layout = tr::toast_layout("build finished in 42 s", 120);
  for (auto _ : state) {
    auto png = tr::render_toast_png("build finished in 42 s", 1, layout.cols, layout.rows);
    auto bytes = tc::kitty_transmit_png(0x444F0001, *png) +
                 tc::kitty_place_image(0x444F0001, 1, layout.cols, layout.rows);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["cols"] = layout.cols;
}
BENCHMARK(BM_ToastFrame)->Unit(benchmark::kMicrosecond);

static void BM_CopyCanvasBaseline(benchmark::State& state) {
  const auto layout = tr::toast_layout("build finished in 42 s", 120);
  std::vector<std::uint8_t> from(std::size_t{20} * layout.cols * 40 * layout.rows * 4, 7),
      to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
}
BENCHMARK(BM_CopyCanvasBaseline)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
