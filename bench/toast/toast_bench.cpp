// The cost of one toast frame the overlay draws with kitty graphics: the card painted and encoded
// as PNG, transmitted and placed; against copying the card's pixels once (the least any frame
// costs), measured in the same run. A frame is drawn only when the toast changes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ui/toast/compositor/compositor.hpp"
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

// What the overlay adds to each chunk of the agent's output while a text toast is up: the shadow
// screen fed, the row taken off before the chunk and drawn again after it; against the chunk
// through the same compositor with toasts off (the shadow screen alone).
static void chunk_through_overlay(benchmark::State& state, tc::ToastTier tier) {
  auto queue = std::make_shared<tc::ToastQueue>();
  tc::OverlayConfig cfg;
  cfg.fallback = tc::ToastFallback::Title;
  cfg.queue = queue;
  cfg.tier = tier;
  cfg.rows = 40;
  cfg.cols = 120;
  tc::ToastCompositor c(cfg);
  auto now = std::chrono::steady_clock::now();
  c.process_child_output("\x1b[?1049h\x1b[H", now);
  queue->post(
      tc::Upsert{{"t", "build finished in 42 s", now, std::nullopt, tc::ToastSeverity::info}});
  std::string chunk;
  for (int i = 0; i < 20; ++i)
    chunk += "\x1b[32m+\x1b[0m src/ui/toast/compositor/compositor.cpp | 12 ++++\r\n";
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);
    auto out = c.process_child_output(chunk, now);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
static void BM_ChunkWithTextToast(benchmark::State& s) {
  chunk_through_overlay(s, tc::ToastTier::TextCells);
}
static void BM_ChunkToastsOff(benchmark::State& s) {
  chunk_through_overlay(s, tc::ToastTier::Off);
}
BENCHMARK(BM_ChunkWithTextToast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkToastsOff)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
