// What every hook pays for settings: a locked read of one key, an unlocked read, the repository
// layers (and one layer's text alone), and one read-modify-write, on a settings file the size a
// long-time user has.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "settings/config/repo_config.hpp"
#include "settings/settings/accessors.hpp"
#include "settings/settings/document.hpp"

namespace fs = std::filesystem;
using namespace dorv;

namespace {

struct Home {
  fs::path path;
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "dorv-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ::setenv("HOME", path.c_str(), 1);
    settings::Document doc = settings::Document::object();
    settings::fill_settings_defaults(doc);
    for (int i = 0; i < 200; ++i) doc["user"]["key" + std::to_string(i)] = std::string(40, 'x');
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (int i = 0; i < 20; ++i)
      rules.push_back({{"id", "r" + std::to_string(i)},
                       {"match", "tool" + std::to_string(i) + "*"},
                       {"replacement", "use something else"}});
    doc["bad_commands"] = rules;
    (void)settings::write_settings_file(settings::settings_json_path(path), doc);
  }
  ~Home() { fs::remove_all(path); }
};

Home& home() {
  static Home h;
  return h;
}

void BM_LockedRead(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) benchmark::DoNotOptimize(settings::git_pr_wait_fail_fast_at(h.path));
}
BENCHMARK(BM_LockedRead);

void BM_UnlockedRead(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) benchmark::DoNotOptimize(settings::tmp_warn_bytes_at(h.path));
}
BENCHMARK(BM_UnlockedRead);

void BM_RepoLayers(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) benchmark::DoNotOptimize(config::load_merged_repo_config(h.path));
}
BENCHMARK(BM_RepoLayers);

// Reading one repository layer's text alone, without the file system: the sections every layer
// may hold beside keys the layer skips, without rules and with 20.
void BM_LayerText(benchmark::State& state) {
  std::string text =
      R"({"rust":{"use_wendl":true,"install":false,"version":"1.2","porcelain":false},)"
      R"("optimize":{"rust":{"use_wendl_shims":true,"wendl_version":"0.9"}},)"
      R"("bash":{"block_cd":"auto"},"gh":{"backend":"qvd"},"hook_roots":{"children":["a","b"]},)"
      R"("tmp":{"max_bytes":1000,"warn_bytes":500},"bad_commands":[)";
  for (int i = 0; i < state.range(0); ++i)
    text += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) +
            R"(","match":"tool*","replacement":"use something else"})";
  text += "]}";
  for (auto _ : state) benchmark::DoNotOptimize(config::parse_layer_text(text));
}
BENCHMARK(BM_LayerText)->Arg(0)->Arg(20);

void BM_ReadModifyWrite(benchmark::State& state) {
  auto& h = home();
  bool on = false;
  for (auto _ : state) benchmark::DoNotOptimize(settings::set_web_term_enabled(h.path, on = !on));
}
BENCHMARK(BM_ReadModifyWrite);

// The merged view of two layers with many keys (a repository file can hold any number): the time
// per key must stay flat as the key count grows (a quadratic merge took 17 s at 20k keys).
void BM_MergeLayers(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  using Members = settings::Document::object_t::Container;
  settings::Document global = settings::Document::object();
  settings::Document local = settings::Document::object();
  // Built member by member: operator[] would search each key and make the set-up quadratic.
  auto& g = static_cast<Members&>(global.get_ref<settings::Document::object_t&>());
  auto& l = static_cast<Members&>(local.get_ref<settings::Document::object_t&>());
  for (int i = 0; i < n; ++i) {
    g.emplace_back("g" + std::to_string(i), i);
    // Half the local keys replace global ones, half are new.
    l.emplace_back((i % 2 ? "g" : "l") + std::to_string(i), std::string(8, 'x'));
  }
  for (auto _ : state) benchmark::DoNotOptimize(settings::merge_settings_layers(global, &local));
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MergeLayers)->Arg(1'000)->Arg(5'000)->Arg(20'000)->Arg(40'000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
