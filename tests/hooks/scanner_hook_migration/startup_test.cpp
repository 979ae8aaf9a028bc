// Legacy guard-hook commands in the agents' hook files, rewritten at start-up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hooks/scanner_hook_migration/startup.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace shm = dorv::scanner_hook_migration;
using dorv::test::slurp;
using dorv::test::write_file;
using Json = nlohmann::ordered_json;

TEST(LegacyHookCommands, Replacements) {
  dorv::test::TempDir dir;
  const std::string gone = (dir.path() / "old" / "dorv-cmd-scan.exe").string();
  const std::string present = (dir.path() / "dorv-block-bad-cmd").string();
  write_file(present, "x");
  struct Case {
    std::string command;
    bool user;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"dorv-block-bad-cmd", false, "dorv-cmd-scan"},
      {"dorv tool run hooks/block-bad-cmd.py", false, "dorv-cmd-scan"},
      {"dorv-block-bad-cmd; exit $LASTEXITCODE", false, "dorv-cmd-scan; exit $LASTEXITCODE"},
      {"dorv tool run hooks/block-bad-cmd.py; exit $LASTEXITCODE", false,
       "dorv-cmd-scan; exit $LASTEXITCODE"},
      {"dorv-cmd-scan", false, std::nullopt},
      // A quoted path to an alias that is gone, in a user-scope file only.
      {"& '" + gone + "'; exit $LASTEXITCODE", true, "dorv-cmd-scan; exit $LASTEXITCODE"},
      {"\"" + gone + "\"", true, "dorv-cmd-scan"},
      {"& '" + gone + "'; exit $LASTEXITCODE", false, std::nullopt},
      {"\"" + present + "\"", true, std::nullopt},
      {gone, true, std::nullopt},
      {"\"" + gone + "\" --flag", true, std::nullopt},
      {"\"" + (dir.path() / "other.exe").string() + "\"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(shm::legacy_command_replacement(c.command, c.user), c.want);
  }
}

TEST(LegacyHookCommands, MigrationNativeAndNot) {
  dorv::test::TempDir dir;
  const fs::path repo = dir.path() / "repo", home = dir.path() / "home";
  const fs::path project = repo / ".claude" / "settings.json";
  const fs::path codex = repo / ".codex" / "hooks.json";
  const std::string legacy =
      R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"dorv tool run hooks/block-bad-cmd.py"},)"
      R"({"type":"command","command":"dorv-block-bad-cmd"},{"type":"command","command":"dorv-block-bad-cmd"}]}]},)"
      R"("other":{"command":"dorv-block-bad-cmd"}})";
  write_file(project, legacy);
  write_file(codex, R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"dorv-block-bad-cmd"}]}]}})");
  write_file(repo / ".claude" / "settings.local.json", "{not json");

  // Not native: only the tool-run form moves, to the shim; the others stay stale.
  auto shim = shm::migrate_legacy_hook_commands(repo, home, false);
  ASSERT_TRUE(shim) << shim.error().message();
  EXPECT_EQ(*shim, (shm::MigrationTotals{1, 1, 4}));
  auto doc = Json::parse(slurp(project));
  EXPECT_EQ(doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"],
            "\"$DORV_EXE\" tool run hooks/block-bad-cmd.py");
  EXPECT_EQ(slurp(repo / ".claude" / "settings.local.json"), "{not json");

  // Native: every legacy form, also outside the hooks section and in Codex's file.
  write_file(project, legacy);
  auto native = shm::migrate_legacy_hook_commands(repo, home, true);
  ASSERT_TRUE(native) << native.error().message();
  EXPECT_EQ(*native, (shm::MigrationTotals{2, 5, 0}));
  doc = Json::parse(slurp(project));
  EXPECT_EQ(doc["other"]["command"], "dorv-cmd-scan");
  EXPECT_EQ(doc["hooks"]["PreToolUse"][0]["hooks"][1]["command"], "dorv-cmd-scan");
  EXPECT_EQ(Json::parse(slurp(codex))["hooks"]["PreToolUse"][0]["hooks"][0]["command"],
            "dorv-cmd-scan");
  EXPECT_EQ(slurp(project).back(), '\n');
}
