// The hook health check over Claude Code and Codex settings layouts, its repair plan, the dry-run
// listing and the file repairs (comments in config.toml kept).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hooks/hook_health/codex_trust.hpp"
#include "hooks/hook_health/prompts.hpp"
#include "hooks/hook_health/repairs.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace ct = dorv::hook_health::codex_trust;
namespace pr = dorv::hook_health::prompts;
using dorv::test::slurp;
using dorv::test::write_file;

namespace {

std::string pre_tool_use(const std::string& groups) {
  return R"({"hooks":{"PreToolUse":[)" + groups + "]}}";
}
std::string group(const std::string& matcher, const std::string& command) {
  return R"({"matcher":")" + matcher + R"(","hooks":[{"type":"command","command":")" + command +
         R"("}]})";
}

class HookHealth : public testing::Test {
 protected:
  dorv::test::TempDir dir{"dorv-health"};
  fs::path home = dir.path() / "home", repo = dir.path() / "repo";
  dorv::test::ScopedEnv hook_home{"DORV_HOOK_HOME", (dir.path() / "home").string()};
  fs::path config() const { return home / ".codex" / "config.toml"; }
  void SetUp() override { fs::create_directories(repo / ".git"); }
  bool has(const ct::HookHealthReport& r, const std::string& part) const {
    for (const auto& w : r.warnings)
      if (w.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST_F(HookHealth, CleanReportAndTheDryRunListing) {
  auto r = ct::check_hook_health(repo, home);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(ct::dry_run_text(r), "hook health dry-run\nwarnings: none\nrepair actions: none\n");
}

TEST_F(HookHealth, ReadingHookFiles) {
  write_file(repo / ".claude" / "settings.json",
             pre_tool_use(group(" ", "a") + R"(,{"matcher":"Write"})"));
  write_file(home / ".claude" / "settings.local.json", pre_tool_use(group("Bash", "never read")));
  write_file(repo / ".codex" / "hooks.json",
             R"({"PreToolUse":[],"hooks":{"pre_tool_use":[)" + group("Bash", "b") + "]}}");
  write_file(home / ".codex" / "hooks.json", "{broken");
  auto r = ct::check_hook_health(repo, home);
  ASSERT_EQ(r.claude.hooks.size(), 2u);
  EXPECT_EQ(r.claude.hooks[0].matcher, "*") << "a blank matcher";
  EXPECT_FALSE(r.claude.hooks[1].command) << "a group without hooks is one handler";
  ASSERT_EQ(r.codex.hooks.size(), 1u) << "snake case when PreToolUse is absent";
  EXPECT_FALSE(r.codex.hooks[0].active) << "an untrusted repository";
  ASSERT_EQ(r.codex.parse_failures.size(), 1u);
  EXPECT_TRUE(has(r, "uses legacy root-level `PreToolUse` shape"));
  EXPECT_TRUE(has(r, "could not parse Codex hook config " + (home / ".codex/hooks.json").string()));
  EXPECT_TRUE(has(r, "may hit the upstream hook stdin bug cluster"));
  EXPECT_TRUE(has(r, "is not trusted under its canonical path key `" + repo.string() + "`"));
  EXPECT_TRUE(has(r, "may need review/trust before they are active"));
  // Without a hook home: no trust status, every Codex hook inactive.
  auto no_home = ct::check_hook_health(repo, std::nullopt);
  EXPECT_FALSE(no_home.codex_trust);
  EXPECT_FALSE(has(no_home, "canonical path key"));
}

TEST_F(HookHealth, TrustActivityAndParity) {
  write_file(repo / ".claude" / "settings.json",
             pre_tool_use(group("Bash", "guard") + "," + group("Write", "guard")));
  const fs::path codex = repo / ".codex" / "hooks.json";
  write_file(codex, pre_tool_use(group("Edit", "guard")));
  write_file(config(), "[projects.\"" + repo.string() +
                           "\"]\ntrust_level = \"Trusted\"\n\n[hooks.state.\"" + codex.string() +
                           ":pre_tool_use:0:0\"]\ntrusted_hash = \"x\"\n");
  auto r = ct::check_hook_health(repo, home);
  ASSERT_EQ(r.codex.hooks.size(), 1u);
  EXPECT_TRUE(r.codex.hooks[0].active);
  ASSERT_TRUE(r.codex_trust);
  EXPECT_TRUE(r.codex_trust->key_trusted) << "trust_level is compared without case";
  EXPECT_TRUE(has(r,
                  "Claude and Codex PreToolUse hook matchers differ (Claude: Bash, Write; "
                  "Codex: Edit)"));
  // The plan: one catch-all prompt toward Codex for the command Bash and Write share, one single
  // prompt toward Claude for Edit.
  auto plan = ct::collect_codex_hook_report(r);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(std::get<ct::MigrationPrompt>(plan[1]).matcher, "Edit");
  EXPECT_EQ(std::get<ct::MigrationPrompt>(plan[1]).to, ct::HookAgent::claude);
  const auto& m = std::get<ct::MigrationPrompt>(plan[0]);
  EXPECT_EQ(m.matcher, "*");
  EXPECT_NE(m.prompt.find("Source matchers covered by the catch-all hook: Bash, Write\nShared "
                          "command: guard\n"),
            std::string::npos);
  // A Codex catch-all silences the matcher warning.
  write_file(codex, pre_tool_use(group("*", "guard")));
  EXPECT_FALSE(has(ct::check_hook_health(repo, home), "matchers differ"));
}

TEST_F(HookHealth, KeysAndCommands) {
  EXPECT_EQ(ct::codex_project_key("C:/Work/Repo"), "c:\\work\\repo");
  EXPECT_EQ(ct::codex_project_key("\\\\?\\C:\\Work"), "c:\\work");
  EXPECT_EQ(ct::codex_project_key("/work/Repo"), "/work/Repo");
  EXPECT_TRUE(ct::is_extended_project_key("\\\\?\\C:\\Work", "c:\\work"));
  EXPECT_FALSE(ct::is_extended_project_key("C:\\Work", "c:\\work"));
  EXPECT_TRUE(ct::hook_state_is_trusted({"C:/Repo/.codex/hooks.json:pre_tool_use:0:1"},
                                        "c:\\repo\\.codex\\hooks.json:pre_tool_use:0:1"));
  EXPECT_TRUE(ct::command_needs_batch_exit_code("C:\\tools\\guard.CMD"));
  EXPECT_FALSE(ct::command_needs_batch_exit_code("guard.cmd; exit $LastExitCode"));
  EXPECT_FALSE(ct::command_needs_batch_exit_code(std::nullopt));
  EXPECT_EQ(ct::hook_program_word("& \"/opt/my tools/scan\" --x"), "/opt/my tools/scan");
  EXPECT_EQ(ct::hook_program_word("/usr/bin/env python3 x.py"), "/usr/bin/env");
}

TEST_F(HookHealth, FileRepairsKeepTheConfigsComments) {
  const fs::path codex = repo / ".codex" / "hooks.json";
  write_file(codex, pre_tool_use(group("*", "C:\\\\tools\\\\guard.cmd  ")) + "\n");
  const std::string user_config =
      "# my settings\nmodel = \"m\" # keep\n\n[features]\ncodex_hooks = true\nhooks = false\n";
  write_file(config(), user_config);
  auto r = ct::check_hook_health(repo, home);
  ASSERT_EQ(r.deprecated_feature_configs, (std::vector<fs::path>{config()}));
  EXPECT_EQ(ct::dry_run_text(r).substr(ct::dry_run_text(r).find("repair actions:")),
            "repair actions:\n"
            "- migrate deprecated Codex `[features].codex_hooks` to `[features].hooks` in " +
                config().string() + "\n- add Codex project trust key `" + repo.string() + "` to " +
                config().string() +
                "\n- add explicit `$LASTEXITCODE` propagation to Codex batch hook commands in " +
                codex.string() +
                "\n- run one codex->claude migration prompt for matcher `*` from " +
                codex.string() + "\n");
  std::vector<ct::HookRepairAction> files;
  for (auto& a : ct::collect_codex_hook_report(r))
    if (a.index() <= 2) files.push_back(a);
  auto applied = ct::apply_codex_repairs(files);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, 3u);
  EXPECT_EQ(slurp(config()),
            "# my settings\nmodel = \"m\" # keep\n\n[features]\nhooks = false\n"
            "\n[projects.\"" +
                repo.string() + "\"]\ntrust_level = \"trusted\"\n");
  EXPECT_NE(slurp(codex).find("guard.cmd; exit $LASTEXITCODE\""), std::string::npos);
  // Applied again, nothing more is planned.
  auto again = ct::collect_codex_hook_report(ct::check_hook_health(repo, home));
  for (const auto& a : again) EXPECT_GE(a.index(), 3u);
  // A canonical key already present but untrusted is left alone.
  write_file(config(), "[projects.\"" + repo.string() + "\"]\ntrust_level = \"untrusted\"\n");
  for (const auto& a : ct::collect_codex_hook_report(ct::check_hook_health(repo, home)))
    EXPECT_FALSE(std::holds_alternative<ct::AddProjectTrust>(a));
  // A missing config is created with only the trust entry.
  fs::remove_all(home / ".codex");
  ASSERT_TRUE(ct::add_codex_project_trust(config(), "/r"));
  EXPECT_EQ(slurp(config()), "[projects.\"/r\"]\ntrust_level = \"trusted\"\n");
}

TEST_F(HookHealth, PromptsAndAMissingHarness) {
  ct::PreToolUseHook h;
  h.matcher = "Bash";
  h.source = "/r/.claude/settings.json";
  h.command = "guard";
  EXPECT_EQ(
      pr::single_hook_prompt(h, ct::HookAgent::codex)
          .rfind("You are fixing Claude/Codex PreToolUse hook parity for this "
                 "repository.\n\nMigrate or "
                 "copy exactly one hook from Claude to Codex.\n\nSource config: "
                 "/r/.claude/settings.json\nTarget config: .codex/hooks.json\nEvent: PreToolUse\n"
                 "Matcher/tool pattern: Bash\n\nPreserve",
                 0),
      0u);
  dorv::test::ScopedEnv path("PATH", (dir.path() / "empty").string());
  dorv::test::ScopedEnv no_home("HOME", (dir.path() / "nohome").string());
  auto run = pr::run_hook_prompt("claude", "x");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(),
            "claude not found on PATH or at its native install location; cannot run hook "
            "migration prompt");
}
