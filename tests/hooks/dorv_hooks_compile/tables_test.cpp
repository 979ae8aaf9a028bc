#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "hooks/dorv_hooks_compile/tables.hpp"
#include "hooks/scanner_hook_migration/entries.hpp"
#include "hooks/scanner_hook_migration/settings_files.hpp"
#include "test_support/temp_dir.hpp"

namespace hc = dorv::dorv_hooks_compile;
namespace shm = dorv::scanner_hook_migration;
using Json = nlohmann::ordered_json;

TEST(HookTables, StandardTableAndItsConsolidation) {
  Json t = hc::compile_hook_settings();
  const std::string deny =
      R"x({"deny":["Bash(rm *)","Bash(rmdir *)","Bash(unlink *)","Edit(~/.dorv/settings.json)"]})x";
  EXPECT_EQ(t["permissions"].dump(), deny);
  std::vector<std::string> events;
  for (auto it = t["hooks"].begin(); it != t["hooks"].end(); ++it) events.push_back(it.key());
  EXPECT_EQ(events, (std::vector<std::string>{"PreToolUse", "UserPromptSubmit", "PostToolUse",
                                              "PostToolUseFailure", "Stop", "SessionEnd"}));
  EXPECT_EQ(t["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "dorv-cmd-scan");
  EXPECT_EQ(t["hooks"]["PostToolUse"][0]["matcher"].get<std::string>().size(), 84u);
  EXPECT_FALSE(t["hooks"]["Stop"][0].contains("matcher"));

  Json settings = Json::object();
  ASSERT_FALSE(hc::merge_hooks_into_settings(settings, t));
  ASSERT_FALSE(hc::merge_hooks_into_settings(settings, t)) << "merging twice gives two copies";
  EXPECT_EQ(settings["hooks"]["Stop"].size(), 2u);
  hc::upsert_scanner_hook(settings);
  for (auto it = settings["hooks"].begin(); it != settings["hooks"].end(); ++it) {
    ASSERT_EQ(it->size(), 1u) << it.key();
    EXPECT_EQ((*it)[0]["hooks"][0]["command"], "dorv-cmd-scan --event " + it.key());
  }
  EXPECT_EQ(settings["hooks"]["Stop"][0]["matcher"], "*");
  EXPECT_EQ(settings["hooks"]["PostToolUseFailure"][0]["matcher"], "Bash");
  EXPECT_EQ(settings["hooks"]["PreToolUse"][0]["matcher"].get<std::string>().substr(0, 18),
            "EnterPlanMode|Bash");
}

TEST(HookTables, MergeErrorsAndNoOps) {
  Json not_object = Json::array();
  EXPECT_FALSE(hc::merge_hooks_into_settings(not_object, Json{{"permissions", 1}}));
  EXPECT_EQ(hc::merge_hooks_into_settings(not_object, hc::compile_subagent_hooks()),
            "settings must be a JSON object");
  Json null_hooks = Json{{"hooks", nullptr}};
  EXPECT_EQ(hc::merge_hooks_into_settings(null_hooks, hc::compile_subagent_hooks()),
            "settings `hooks` must be a JSON object");
  Json bad_event = Json{{"hooks", {{"SubagentStart", Json::object()}}}};
  EXPECT_EQ(hc::merge_hooks_into_settings(bad_event, hc::compile_subagent_hooks()),
            "settings hook event SubagentStart must be a JSON array");
}

TEST(HookTables, ScannerEntriesAndMatcherFolding) {
  auto entry = [](std::string c) { return Json{{"type", "command"}, {"command", c}}; };
  EXPECT_TRUE(shm::is_scanner_hook_entry(entry("dorv-cmd-scan"), "PreToolUse"));
  EXPECT_FALSE(shm::is_scanner_hook_entry(entry("dorv-cmd-scan"), "Stop"));
  EXPECT_TRUE(
      shm::is_scanner_hook_entry(entry("dorv-cmd-scan --event Stop; exit $LASTEXITCODE"), "Stop"));
  EXPECT_FALSE(shm::is_scanner_hook_entry(
      entry("dorv-cmd-scan --event Stop; exit $LASTEXITCODE; exit $LASTEXITCODE"), "Stop"));
  Json timed = entry("dorv-cmd-scan --event Stop");
  timed["timeout"] = 5;
  EXPECT_FALSE(shm::is_scanner_hook_entry(timed, "Stop"));

  Json s = Json::parse(R"({"hooks":{"PreToolUse":[
      {"matcher":"Bash","hooks":[{"type":"command","command":"dorv-cmd-scan"}]},
      {"matcher":"Write","hooks":[{"type":"command","command":"dorv-cmd-scan"},{"type":"command","command":"lint"}]},
      {"matcher":"Bash","hooks":[{"type":"command","command":"dorv-cmd-scan --event PreToolUse; exit $LASTEXITCODE"}]}],
    "Stop":[{"hooks":[]}]}})");
  hc::upsert_scanner_hook(s);
  ASSERT_EQ(s["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(s["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "lint") << "other hooks stay";
  EXPECT_EQ(s["hooks"]["PreToolUse"][1]["matcher"], "Bash|Write");
  EXPECT_EQ(s["hooks"]["PreToolUse"][1]["hooks"][0]["command"],
            "dorv-cmd-scan --event PreToolUse; exit $LASTEXITCODE");
  EXPECT_EQ(s["hooks"]["Stop"].size(), 1u) << "an event without scanner entries keeps its groups";
}

TEST(HookTables, RepositoryWrappersAndInstalledEvents) {
  EXPECT_FALSE(hc::compile_repo_hook_wrappers({}, false));
  auto only_cwd = hc::compile_repo_hook_wrappers({{"Stop", {}}}, true);
  ASSERT_TRUE(only_cwd);
  EXPECT_EQ((*only_cwd)["hooks"].size(), 1u);
  auto w = hc::compile_repo_hook_wrappers(
      {{"Stop", {{"make check", std::nullopt, 60}}}, {"PreToolUse", {{"x", std::nullopt, 60}}}},
      false);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["hooks"].begin().key(), "PreToolUse") << "byte order of the event names";

  dorv::test::TempDir home;
  dorv::test::ScopedEnv no_dir("CLAUDE_CONFIG_DIR", std::nullopt);
  std::filesystem::create_directories(home.path() / ".claude");
  std::ofstream(home.path() / ".claude/settings.json")
      << R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"dorv-cmd-scan --event Stop"}]}],
                      "PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"dorv-cmd-scan --event PostToolUse"}]}]}})";
  EXPECT_EQ(shm::events_installed_in_claude_settings(home.path() / "repo", home.path()),
            (std::set<std::string>{"Stop"}));
  Json launch = Json::object();
  ASSERT_FALSE(hc::merge_hooks_into_settings(launch, hc::compile_hook_settings()));
  hc::upsert_scanner_hook(launch);
  shm::dedupe_launch_scanner_hooks(launch, home.path() / "repo", home.path());
  EXPECT_TRUE(launch["hooks"]["Stop"].empty()) << "the user's own Stop scanner covers it";
  EXPECT_EQ(launch["hooks"]["PostToolUse"].size(), 1u) << "a Bash-only user group does not";
}
