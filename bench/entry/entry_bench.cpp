// Entry services on their hot paths: a ledger append, a tool id, the version folder of an
// unchanged executable (one small cache read), a Ctrl+C process snapshot and a grant read-back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "entry/ctrlc_forensics.hpp"
#include "entry/version_dir.hpp"
#include "guards/rm_grants.hpp"
#include "tools/tool_run/tool_index.hpp"

namespace fs = std::filesystem;

namespace {
// Times small entry services against real files and live processes. Each benchmark that needs
// files makes its own Temp directory and fills it before the timed loop, and the directory is
// removed after the loop, so neither step is counted.
struct Temp {
  fs::path path;
  Temp() {
    char tmpl[] = "/tmp/dorv-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Temp() { fs::remove_all(path); }
};
}  // namespace

static void BM_LedgerAppend(benchmark::State& state) {
  Temp t;
  dorv::tool_run::Started e{1, "ci/check.sh", {"--all", "-v"}, 42, 1234, 1700};
  for (auto _ : state) benchmark::DoNotOptimize(dorv::tool_run::append_index_event(t.path, e));
}
BENCHMARK(BM_LedgerAppend);

static void BM_AllocateToolId(benchmark::State& state) {
  Temp t;
  // The iterations share one directory, so each call meets whatever the earlier ones left there.
  for (auto _ : state) benchmark::DoNotOptimize(dorv::tool_run::allocate_tool_id(t.path));
}
BENCHMARK(BM_AllocateToolId);

static void BM_VersionFolderCached(benchmark::State& state) {
  Temp t;
  auto exe = t.path / "dorv";
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // it is first synced.
  std::ofstream(exe) << std::string(32 << 20, 'x');  // a 32 MiB executable
  fs::create_directories(dorv::version_dir::versions_dir(t.path));
  (void)dorv::version_dir::sync_version_image(t.path, exe);  // fills the hash cache
  // The executable is not touched after the first sync, so these calls take the unchanged path.
  for (auto _ : state) benchmark::DoNotOptimize(dorv::version_dir::sync_version_image(t.path, exe));
}
BENCHMARK(BM_VersionFolderCached);

static void BM_CtrlCSnapshot(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(dorv::ctrlc_forensics::capture_process_snapshot(std::nullopt));
}
BENCHMARK(BM_CtrlCSnapshot);

static void BM_LoadGrants(benchmark::State& state) {
  Temp t;
  auto own = t.path / "w" / "own", sib = t.path / "w" / "sib";
  fs::create_directories(own / ".git");
  fs::create_directories(sib / ".git");
  // Records the same grant 200 times, under the session and state folder that the timed load
  // reads.
  for (int i = 0; i < 200; ++i)
    (void)dorv::rm_grants::record_sibling_grant(sib, "bench", "s", {own}, t.path / "state");
  for (auto _ : state)
    benchmark::DoNotOptimize(dorv::rm_grants::load_session_grants(t.path / "state", "s", {own}));
}
BENCHMARK(BM_LoadGrants);
BENCHMARK_MAIN();
