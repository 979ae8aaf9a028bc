/*
 * Builds the sample plans, routes, soul summaries and specs that the launch-plan tests write, read
 * back and compare, and holds the golden-file helpers. The full builders nest: full_spec contains
 * full_plan, which contains full_route and full_soul, so a value changed in an inner one also
 * changes the JSON of the outer ones and the golden files made from them. Each call returns a new
 * value that a test may alter freely. The functions are inline so that several test files can
 * include them, and the build has to define DORV_TEST_SOURCE_DIR.
 */
#pragma once
// Records shared by the launch-plan tests: one plan that fills every member (with each kind of
// union variant and each left-out key in both states) and the smallest valid plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/launch_plan/records.hpp"

namespace dorv::launch_plan::testing {

inline ResolvedRoute full_route() {
  ResolvedRoute r;
  r.backend = RouteBackend::Unified;
  r.provider = ModelProvider::OpenRouter;
  // Three of the credential kinds appear here; the harness kind is put in by the round-trip test
  // in read_test.cpp, which replaces the first credential.
  r.upstreams = {
      UpstreamRoute{ModelProvider::OpenRouter, "https://openrouter.ai/api",
                    CredentialVault{ModelProvider::OpenRouter}, ConversationRoute::OpenRouter},
      UpstreamRoute{ModelProvider::DeepSeek, "https://api.deepseek.com/anthropic",
                    CredentialEnv{"DEEPSEEK_API_KEY"}, ConversationRoute::DeepSeek},
      UpstreamRoute{ModelProvider::Codex, "http://127.0.0.1:4100", CredentialCodexAuth{},
                    ConversationRoute::Codex},
  };
  // The two slots are opposites: main fills both optional names and is not verbatim, subagent
  // leaves both out and is.
  r.slots.main = SlotModel{"qwen/qwen3-coder:free", "qwen3-coder", "Qwen3 Coder", false};
  r.slots.subagent = SlotModel{"deepseek-chat", std::nullopt, std::nullopt, true};
  r.allowlist = {"qwen/qwen3-coder:free", "deepseek-chat"};
  r.discovery = DiscoveryFiltered{{"qwen3-coder", "deepseek-chat"}};
  r.context = ContextPolicy{262144, std::nullopt};
  r.effort = EffortPolicy{"qwen/qwen3-coder:free=per_turn_effort"};
  r.upstream_routing = ProviderRouting{{"chutes", "novita"}, false, true, "deny"};
  // The pattern list comes from the library, so adding a pattern there alters this route and the
  // text written from it.
  r.redaction = Policy{true, "free OpenRouter model", redaction_pattern_names()};
  r.timeout_ms = 600000;
  r.scrub = {ScrubKey{"ANTHROPIC_API_KEY", ScrubMode::AnyCase},
             ScrubKey{"ANTHROPIC_CUSTOM_MODEL_OPTION", ScrubMode::Prefix}};
  // One check for each applicability state: Applies has no content, the other two carry a reason.
  r.checks = {
      LaunchCheck{"secret_redaction", Applies{}, "free OpenRouter model"},
      LaunchCheck{"openrouter_free_cost", NotApplicable{"model is not free"}, "skipped"},
      LaunchCheck{"request_path_features", Unsupported{"needs the gateway"}, "warn"},
  };
  return r;
}

inline SoulSessionSummary full_soul() {
  SoulSessionSummary s;
  // The second layer leaves out its optional name and has a zero count, so an absent value and a
  // zero both go through the writer.
  s.layers = {
      SoulLayerSummary{"org", "acme", "reviewer", "remote", "/home/u/.dorv/souls/acme/SOUL.md",
                       false, 3},
      SoulLayerSummary{"project", std::nullopt, "local", "repo", "/work/repo/.dorv/SOUL.md", true,
                       0},
  };
  s.skills = {"review", "ship"};
  return s;
}

// Sets just the four keys the reader requires; the reader tests compare decoded documents with it
// to show that the rest took their defaults.
inline LaunchPlan minimal_plan() {
  LaunchPlan p;
  p.command = {"claude"};
  p.iterations = 1;
  p.backend = HarnessKind::Claude;
  p.launch_mode = LaunchMode::Pty;
  return p;
}

inline LaunchPlan full_plan() {
  LaunchPlan p;
  // The line break and quotes in the last argument make the writer escape them.
  p.command = {"claude", "--model", "qwen3-coder", "line one\nline \"two\""};
  p.unsafe_mode = true;
  p.allow_plan_mode = true;
  // Largest 32-bit value, one below the 4294967296 that the reader refuses.
  p.iterations = 4294967295u;
  p.backend = HarnessKind::DeepSeek;
  p.routing_mode = RoutingMode::Unified;
  p.model_provider = ModelProvider::OpenRouter;
  p.requested_harness = HarnessChoice::Default;
  p.effective_harness = HarnessKind::Claude;
  p.provider_source = SettingSource::CredentialFallback;
  p.harness_source = SettingSource::BuiltInDefault;
  p.launch_mode = LaunchMode::Subprocess;
  p.cwd = "/work/repo";
  p.graphics = GraphicsConfig{GraphicsMode::Sixel, "/home/u/header.png"};
  p.repeat_schedule = RepeatSchedule{1800};
  // Largest 64-bit value; it would lose digits if it passed through a double on its way to or from
  // JSON.
  p.loop_interval_secs = 18446744073709551615ull;
  p.task_summary = "fix the flaky test";
  p.loop_markers = LoopMarkers{"/work/repo/.dorv/loop/DONE", "/work/repo/.dorv/loop/BLOCKED", 2};
  p.stream_json_progress = true;
  p.prompt_summary = true;
  // The same name twice on purpose: the pairs are an ordered list, and a map would drop one of
  // them.
  p.soul_env = {{"DORV_SOUL", "reviewer"}, {"DORV_SOUL", "second"}};
  p.soul_notice = "soul: reviewer";
  p.soul_notice_colored = "\x1b[35msoul: reviewer\x1b[0m";
  p.soul = full_soul();
  p.codex_model = "codex-sol";
  // Filled by position. The three sources at the end differ, so two of them swapped in a writer or
  // reader would show.
  p.model_selection = ResolvedModelSelection{ModelProvider::OpenRouter,
                                             "qwen3-coder",
                                             "qwen/qwen3-coder:free",
                                             EffortLevel::XHigh,
                                             "1m",
                                             ModelSelectionSource::Cli,
                                             ModelSelectionSource::LegacyModelSuffix,
                                             ModelSelectionSource::CatalogDefault};
  p.failover = "openrouter,deepseek";
  p.failover_allow_metered = true;
  p.allowed_models = {"qwen3-coder", "qwen3-coder"};
  p.provider_only = {"chutes"};
  p.zdr = true;
  p.no_data_collection = true;
  // False is not the same as unset here: the member is optional, and a plan without the key reads
  // back with no value.
  p.redact_secrets = false;
  p.pinned_from_previous_selection = true;
  p.coauthor = CoauthorTag{"Co-Authored-By: dorv"};
  p.route = full_route();
  // Neighbouring flags alternate, so a mix-up of two adjacent ones changes the result.
  p.antigravity_overlay =
      AntigravityOverlaySpec{true, false, true, false, true, false, true, false};
  return p;
}

inline WorkerLaunchSpec full_spec() {
  WorkerLaunchSpec s;
  s.plan = full_plan();
  s.kind = LaunchMode::Subprocess;
  s.name = "nightly";
  s.detachable = true;
  s.background_on_launch = true;
  // Set against its default, which is true, so a reader that ignored the key would be noticed.
  s.attachable = false;
  s.rows = 65535;
  s.cols = 32767;
  s.repeat_interval_secs = 1800;
  s.repeat_run_command = std::vector<std::string>{"/usr/bin/dorv", "--repeat-run"};
  s.backlog_bytes = 262144;
  s.transcript_path = "/home/u/.dorv/transcripts/nightly.log";
  s.client_env = {{"PATH", "/usr/bin"}, {"PATH", "/bin"}};
  s.login_env = {{"HOME", "/home/u"}};
  return s;
}

// A missing file gives an empty string, so a golden file that does not exist shows up as a failed
// comparison.
inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string golden_path(const std::string& name) {
  return std::string(DORV_TEST_SOURCE_DIR) + "/tests/core/launch_plan/golden/" + name;
}

// Compares with a golden file; DORV_UPDATE_GOLDEN=1 rewrites it (review the diff before
// committing).
inline void expect_golden(const std::string& name, const std::string& text) {
  // Only the variable's presence counts, so even 0 or an empty value rewrites the file. Nothing is
  // compared in that run and the check passes.
  if (std::getenv("DORV_UPDATE_GOLDEN")) {
    std::ofstream(golden_path(name), std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, read_text_file(golden_path(name))) << "golden file " << name;
}

}  // namespace dorv::launch_plan::testing
