// The GC size walk and the repository crawl's walk over a generated tree of 200,000 files (2,000
// folders of 100), side by side with `du -sb` and `find | wc -l` over the same tree in the same
// run: the figures are the ratio of the size walk's time to du's and of the crawl's to find's
// (target at most 1.5 each).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>

#include "gc/daemon/gc_service/fs_crawl.hpp"
#include "gc/gc/cli/dir_size.hpp"

namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "dorv-bench-gc-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (int d = 0; d < 2000; ++d) {
      fs::path dir = root / ("d" + std::to_string(d / 50)) / ("e" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        int fd = ::open((dir / ("f" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) {
          (void)!::write(fd, "0123456789", static_cast<std::size_t>(f % 10));
          ::close(fd);
        }
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_MeasureDirBytes(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto r = dorv::gc::cli::measure_dir_bytes(t.root, std::numeric_limits<std::uint64_t>::max(),
                                              std::numeric_limits<std::uint64_t>::max());
    benchmark::DoNotOptimize(r);
  }
}

void BM_DirSizeBytes(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) benchmark::DoNotOptimize(dorv::gc::cli::dir_size_bytes(t.root));
}

// The repository crawl's walk over the same tree, without its entry budget.
void BM_CrawlWalk(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    dorv::daemon::gc_service::CrawlState s;
    benchmark::DoNotOptimize(dorv::daemon::gc_service::crawl_step(
        s, t.root, std::numeric_limits<std::uint64_t>::max() / 2,
        std::numeric_limits<std::uint64_t>::max()));
  }
}

void BM_DuSb(benchmark::State& state) {
  auto cmd = "du -sb '" + tree().root.string() + "' > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}

void BM_FindWcL(benchmark::State& state) {
  auto cmd = "find '" + tree().root.string() + "' | wc -l > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}

}  // namespace

BENCHMARK(BM_MeasureDirBytes)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_DirSizeBytes)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_CrawlWalk)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_FindWcL)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_MAIN();
