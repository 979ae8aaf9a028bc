// Planning a typical launch in-process: the model selection of a direct DeepSeek launch and the
// route of a direct OpenRouter launch with an allowlist, offline (the current Codex models and the
// server settings are the built-in ones, loaded once before timing).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "route/model_manifest/current.hpp"
#include "route/openrouter_catalog/catalog.hpp"
#include "route/provider_catalog/selection.hpp"
#include "route/route_plan/plan.hpp"
#include "route/server_settings/load.hpp"

namespace {

using namespace dorv;

void offline() {
  static const bool once = [] {
    ::setenv("DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json", 1);
    ::setenv("DORV_SERVER_SETTINGS", "0", 1);
    ::setenv("PATH", "/nonexistent", 1);
    (void)model_manifest::codex_defaults();
    (void)server_settings::model_contexts();
    return true;
  }();
  (void)once;
}

launch_plan::LaunchPlan openrouter_plan() {
  launch_plan::LaunchPlan p;
  p.command = {"claude"};
  p.model_provider = launch_plan::ModelProvider::OpenRouter;
  p.allowed_models = {"aion-labs/aion-3.5", "~anthropic/claude-sonnet-latest"};
  auto sel = provider_catalog::resolve_launch_model_selection(
      launch_plan::ModelProvider::OpenRouter, std::string("aion-labs/aion-3.5"), std::nullopt,
      std::nullopt, std::nullopt, true, std::nullopt);
  p.model_selection = **sel;
  p.provider_only = {"parasail/fp8"};
  return p;
}

void BM_ModelSelection(benchmark::State& state) {
  offline();
  for (auto _ : state) {
    auto sel = provider_catalog::resolve_launch_model_selection(
        launch_plan::ModelProvider::DeepSeek, std::string("deepseek-flash@high"), std::nullopt,
        std::nullopt, std::nullopt, true, std::string("deepseek-flash"));
    benchmark::DoNotOptimize(sel);
  }
}
BENCHMARK(BM_ModelSelection);

// The planner proper, with the catalog the caller already holds.
void BM_PlanRoute(benchmark::State& state) {
  offline();
  auto plan = openrouter_plan();
  auto catalog = openrouter_catalog::load_catalog();
  for (auto _ : state) {
    auto route = route_plan::plan_route(plan, {}, catalog, false);
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_PlanRoute);

// What a launch pays: the catalog loaded (embedded copy) and the route planned.
void BM_ResolveLaunchRoute(benchmark::State& state) {
  offline();
  auto plan = openrouter_plan();
  for (auto _ : state) {
    auto route = route_plan::resolve_launch_route(plan, {});
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_ResolveLaunchRoute);

}  // namespace

BENCHMARK_MAIN();
