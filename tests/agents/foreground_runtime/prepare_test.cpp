/*
 * Assembles launch plans through the command builder, hands them to prepare_foreground_launch, and
 * checks the environment list, settings, notes and gateway handle that come back. Harness and
 * provider together choose the road: plain for the Codex harness, a direct provider that needs a
 * key, or a gateway that must be started first. Small hook tables, a credential lambda and a
 * starter lambda take the place of the real parts. The last test leaves the fixture and reads keys
 * from the process environment.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "../command/assembly_support.hpp"
#include "agents/foreground_runtime/prepare.hpp"

namespace {

using namespace dorv;
namespace fr = foreground_runtime;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;
using V = std::vector<std::string>;

fr::HookTables tables() {
  fr::HookTables t;
  t.hook_settings = [] {
    return fr::Json{{"hooks", fr::Json::object()}, {"permissions", {{"deny", fr::Json::array()}}}};
  };
  t.unsafe_hook_settings = t.hook_settings;
  t.agent_lifecycle_hooks = [] { return fr::Json::object(); };
  t.cwd_changed_hooks = t.agent_lifecycle_hooks;
  t.upsert_scanner_hook = [](fr::Json&) {};
  t.drop_installed_scanner_hooks = [](fr::Json&, const std::filesystem::path&,
                                      const std::optional<std::filesystem::path>&) {};
  // Only the existence of the file decides, so tests can write {} into hooks.json and still have a
  // repository with hooks.
  t.repo_hooks = [](const std::filesystem::path& root, bool) -> std::optional<fr::Json> {
    if (!std::filesystem::exists(root / ".dorv" / "hooks.json")) return std::nullopt;
    return fr::Json{{"hooks", {{"Stop", fr::Json::array()}}}};
  };
  return t;
}

class PrepareTest : public ::testing::Test {
 protected:
  const fr::HookTables hook_tables = tables();
  launch_plan::LaunchPlan plan(const V& words, HarnessKind h, ModelProvider p) {
    command::builder::LaunchChoice c;
    c.harness = h;
    c.provider = p;
    return command::builder::assemble_launch(test::parse(words), c, "/nonexistent/agent",
                                             env.repo(), env.s)
        .value()
        .plan;
  }
  // An EnvList can hold one name several times, so this returns every value in list order; a
  // single lookup would hide duplicates.
  static std::vector<std::string> named(const fr::EnvList& list, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : list)
      if (k == name) out.push_back(v);
    return out;
  }
  test::AssemblyEnv env;
};

TEST_F(PrepareTest, CodexHarnessTakesThePlainRoad) {
  auto p = plan({}, HarnessKind::Codex, ModelProvider::Codex);
  // The repository has hooks and the gate variable comes in set, so the empty results below show
  // that this road removes the gate and adds no hook dispatch.
  std::filesystem::create_directories(env.repo() / ".dorv");
  std::ofstream(env.repo() / ".dorv" / "hooks.json") << "{}";
  auto r = fr::prepare_foreground_launch(hook_tables, p, {{"DORV_WORKTREE_GATE", "1"}}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->settings);
  EXPECT_TRUE(named(r->env, "DORV_WORKTREE_GATE").empty());
  EXPECT_TRUE(named(r->env, "DORV_HOOK_DISPATCH").empty());
  EXPECT_TRUE(r->notes.empty());
}

TEST_F(PrepareTest, ClaudeEnvironmentPlan) {
  std::filesystem::create_directories(env.repo() / ".dorv");
  std::ofstream(env.repo() / ".dorv" / "hooks.json") << "{}";
  std::filesystem::create_directories(env.repo() / ".claude");
  // The list mixes a blank string, a number, a relative and an absolute path, and the local
  // settings file is broken JSON; none of this may fail the launch.
  std::ofstream(env.repo() / ".claude" / "settings.json")
      << R"({"permissions":{"additionalDirectories":["  ", 3, "rel/dir", "/abs/dir"]}})";
  std::ofstream(env.repo() / ".claude" / "settings.local.json") << "{broken";
  auto p = plan({"--", "--add-dir", "a", "b", "-x", "c", "--add-dir=", "--add-dir=/d", "--",
                 "--add-dir=never"},
                HarnessKind::Claude, ModelProvider::Claude);
  fr::EnvList incoming{{"DORV_HOOK_DISPATCH", "old"},
                       {"DORV_HOOK_ROOTS", "old"},
                       {"dorv_allow_plan_mode", "old"},
                       {"DORV_WORKTREE_GATE", "x"}};
  auto r = fr::prepare_foreground_launch(hook_tables, p, incoming, {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->settings);
  std::string rendered;
  for (const auto& [k, v] : r->env) rendered += k + "=" + env.untmp(v) + "\n";
  test::expect_golden("env_claude_plain.txt", rendered);
  // The gate is replaced, x giving way to a single 1, but the dispatch marker is appended, so the
  // inherited old stays in front of it.
  EXPECT_EQ(named(r->env, "DORV_WORKTREE_GATE"), V{"1"});
  EXPECT_EQ(named(r->env, "DORV_HOOK_DISPATCH"), (V{"old", "1"}));

  auto unsafe = plan({"--unsafe"}, HarnessKind::Claude, ModelProvider::Claude);
  // An unsafe launch also strips an inherited gate; leaving it would pass the parent's value on.
  auto u = fr::prepare_foreground_launch(hook_tables, unsafe, {{"DORV_WORKTREE_GATE", "1"}}, {});
  ASSERT_TRUE(u);
  EXPECT_TRUE(named(u->env, "DORV_WORKTREE_GATE").empty());
}

TEST_F(PrepareTest, OutsideARepositoryThereAreNoHookRoots) {
  auto p = plan({"--", "--add-dir", "a"}, HarnessKind::Claude, ModelProvider::Claude);
  // Moved after assembly to a folder outside the repository, so even a given --add-dir yields no
  // roots.
  p.cwd = env.tmp().string();
  auto r = fr::prepare_foreground_launch(hook_tables, p, {}, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(named(r->env, "DORV_HOOK_ROOTS").empty());
  EXPECT_EQ(fr::add_dir_arguments({"--add-dir", "x"}), V{}) << "element 0 is the program";
}

TEST_F(PrepareTest, DirectProviderRoadNeedsItsKey) {
  auto p = plan({}, HarnessKind::Claude, ModelProvider::DeepSeek);
  auto missing = fr::prepare_foreground_launch(hook_tables, p, {}, [] { return std::nullopt; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, 6);
  EXPECT_EQ(missing.error().message(),
            "provider credentials are unavailable at the child-spawn boundary");
  // The variable is given in lower case and still supplies the 900000 in the note, so names are
  // matched without regard to case.
  auto r = fr::prepare_foreground_launch(hook_tables, p, {{"api_timeout_ms", "900000"}},
                                         [] { return std::string("sk-test"); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->notes.empty());
  EXPECT_EQ(r->notes.back(),
            "[dorv] direct DeepSeek route: Claude Code API timeout 900000 ms (set API_TIMEOUT_MS "
            "to override); dorv does not monitor this request");
  EXPECT_TRUE(r->settings);
}

TEST_F(PrepareTest, GatewayRoadsCheckBeforeStarting) {
  auto p = plan({}, HarnessKind::Claude, ModelProvider::Codex);
  // The switch is trimmed and compared without case, so " TRUE " stops the launch with kind 8. The
  // word yes does not count as on, so that launch gets further and ends with kind 2 for want of a
  // starter.
  auto off = fr::prepare_foreground_launch(
      hook_tables, p, {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", " TRUE "}}, {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, 8);
  auto yes = fr::prepare_foreground_launch(
      hook_tables, p, {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "yes"}}, {});
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().kind, 2) << "the gateway is the part not in this build";
  // Kind 4 in place of 2 shows that the model name is checked before a gateway is looked for.
  p.codex_model = "opus";
  auto bad = fr::prepare_foreground_launch(hook_tables, p, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, 4);
  EXPECT_TRUE(bad.error().message().starts_with("unknown Codex model 'opus'"));
}

TEST_F(PrepareTest, CodexBridgeRoadPointsTheAgentAtTheStartedGateway) {
  auto p = plan({}, HarnessKind::Claude, ModelProvider::Codex);
  std::optional<fr::CodexBridgeSettings> asked;
  // Stands for the running gateway; the int is never read, only the pointer's identity is compared
  // at the end.
  auto alive = std::make_shared<int>(1);
  const fr::GatewayStarter start =
      [&](const fr::CodexBridgeSettings& s) -> fr::PrepResult<fr::RunningGateway> {
    asked = s;
    return fr::RunningGateway{"http://127.0.0.1:4321", "tok-1", alive};
  };
  auto r = fr::prepare_foreground_launch(hook_tables, p, {}, {}, &start);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(asked);
  EXPECT_EQ(named(r->env, "ANTHROPIC_BASE_URL"), V{"http://127.0.0.1:4321"});
  EXPECT_EQ(named(r->env, "ANTHROPIC_AUTH_TOKEN"), V{"tok-1"});
  EXPECT_TRUE(r->settings);
  EXPECT_EQ(r->gateway, alive) << "the launch keeps its gateway running";

  // A start failure stops the launch with the gateway's own kind and text.
  const fr::GatewayStarter refuse =
      [](const fr::CodexBridgeSettings&) -> fr::PrepResult<fr::RunningGateway> {
    // Kind 0 is reported as a failed bind, with the gateway's own text behind the prefix.
    return std::unexpected(fr::BridgeStartError{0, "Address already in use"});
  };
  auto failed = fr::prepare_foreground_launch(hook_tables, p, {}, {}, &refuse);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to bind loopback bridge: Address already in use");
}

}  // namespace

TEST(CredentialFromEnvironment, EachProviderReadsItsOwnKeyVariable) {
  struct Case {
    std::optional<ModelProvider> provider;
    const char* variable;
  };
  // Codex and a plan without a provider both fall back to DEEPSEEK_API_KEY.
  const std::vector<Case> cases = {
      {ModelProvider::DeepSeek, "DEEPSEEK_API_KEY"},
      {ModelProvider::Kimi, "KIMI_API_KEY"},
      {ModelProvider::OpenRouter, "OPENROUTER_API_KEY"},
      {ModelProvider::Codex, "DEEPSEEK_API_KEY"},
      {std::nullopt, "DEEPSEEK_API_KEY"},
  };
  for (const auto& c : cases) {
    launch_plan::LaunchPlan plan;
    plan.model_provider = c.provider;
    // Made before any variable is set, so the checks below pass only if each call reads the
    // environment afresh.
    const auto read = fr::credential_from_environment(plan);
    // A key in the developer's shell would answer in place of the test's. The removal lasts for
    // the rest of the process.
    for (const char* other : {"DEEPSEEK_API_KEY", "KIMI_API_KEY", "OPENROUTER_API_KEY"})
      ::unsetenv(other);
    EXPECT_FALSE(read()) << c.variable;
    {
      // The key is read when asked, trimmed; blank or non-UTF-8 counts as none.
      test::ScopedEnv key(c.variable, " sk-test\n");
      EXPECT_EQ(read(), "sk-test") << c.variable;
    }
    for (const char* bad : {"  \t", "sk-\xff"}) {
      test::ScopedEnv key(c.variable, std::string(bad));
      EXPECT_FALSE(read()) << c.variable;
    }
  }
}
