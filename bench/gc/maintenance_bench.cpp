// The maintenance half of the GC figures: one pass of the repository-worktree inventory (the
// scan of each repository and its worktrees) over 50 generated repositories with two linked
// worktrees each; the figure is the time per repository ("per_repo").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gc/daemon/gc_service/scan_queue.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRepos = 50;

struct Repos {
  fs::path root;
  std::vector<std::string> roots;
  Repos() {
    std::string tmpl = (fs::temp_directory_path() / "dorv-bench-gc-repos-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::ofstream(root / "gitconfig")
        << "[user]\n\tname = b\n\temail = b@b\n[init]\n\tdefaultBranch = main\n";
    // Single-threaded set-up, before any benchmark runs: the pass's git and gh see these.
    ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);  // no gh: the pull-request lookup ends at once
    for (int i = 0; i < kRepos; ++i) {
      auto repo = root / ("r" + std::to_string(i));
      fs::create_directories(repo);
      std::string q = "'" + repo.string() + "'";
      std::string cmd = "cd " + q +
                        " && git init -q && echo x > f && git add f && git commit -q -m init"
                        " && git worktree add -q ../r" +
                        std::to_string(i) + "-wt-a -b a && git worktree add -q ../r" +
                        std::to_string(i) + "-wt-b -b b";
      if (std::system(cmd.c_str()) != 0) std::abort();
      roots.push_back(repo.string());
    }
  }
  ~Repos() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Repos& repos() {
  static Repos r;
  return r;
}

void BM_InventoryPass(benchmark::State& state) {
  auto& r = repos();
  namespace sq = dorv::daemon::gc_service::scan_queue;
  for (auto _ : state) {
    auto out = sq::collect_repo_worktree_candidates(std::nullopt, {}, r.roots, {}, {{}, true},
                                                    std::nullopt);
    if (out.size() != 3u * kRepos) state.SkipWithError("unexpected inventory size");
    benchmark::DoNotOptimize(out);
  }
  state.counters["per_repo"] = benchmark::Counter(
      kRepos, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_InventoryPass)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();
