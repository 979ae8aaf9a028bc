// The scanner hooks of the agents' settings files on disk: consolidation across the user's and the
// project's Claude files, Claude Code's project trust, and the launch's de-duplication, as golden
// files in a temporary hook home and repository.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "hooks/scanner_hook_migration/settings_files.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace shm = dorv::scanner_hook_migration;
using dorv::test::slurp;
using dorv::test::write_file;
using Json = nlohmann::ordered_json;

namespace {

std::string scanner_group(const std::string& event, const std::string& matcher = "*",
                          const std::string& suffix = "") {
  return R"({"matcher":")" + matcher +
         R"(","hooks":[{"type":"command","command":"dorv-cmd-scan --event )" + event + suffix +
         R"("}]})";
}

class SettingsFiles : public testing::Test {
 protected:
  dorv::test::TempDir dir{"dorv-shm"};
  fs::path home = dir.path() / "home", repo = dir.path() / "repo";
  dorv::test::ScopedEnv no_config{"CLAUDE_CONFIG_DIR", std::nullopt};
  dorv::test::ScopedEnv hook_home{"DORV_HOOK_HOME", (dir.path() / "home").string()};
  fs::path user_file() const { return home / ".claude" / "settings.json"; }
  fs::path project_file() const { return repo / ".claude" / "settings.json"; }
  fs::path local_file() const { return repo / ".claude" / "settings.local.json"; }
  void trust(bool accepted) {
    write_file(
        home / ".claude.json",
        Json{{"projects", {{repo.string(), {{"hasTrustDialogAccepted", accepted}}}}}}.dump());
  }
  void SetUp() override { fs::create_directories(repo / ".git"); }
};

}  // namespace

TEST_F(SettingsFiles, OneScannerGroupPerEventEndsInTheFirstFileThatHadOne) {
  write_file(
      user_file(),
      R"({"model":"x","hooks":{"Stop":[)" + scanner_group("Stop", "Bash") +
          R"(],"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"dorv-cmd-scan"},{"type":"command","command":"mine"}]}]}})");
  write_file(project_file(), R"({"hooks":{"Stop":[)" + scanner_group("Stop") + R"(]}})");
  const std::string untouched =
      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"dorv-cmd-scan --event Stop","timeout":5}]}]}})";
  write_file(local_file(), untouched);
  std::set<std::string> suffix;
  ASSERT_TRUE(shm::consolidate_scanner_hooks_in_files(repo, home, suffix));
  EXPECT_EQ(slurp(user_file()), R"({
  "model": "x",
  "hooks": {
    "Stop": [
      {
        "matcher": "*",
        "hooks": [
          {
            "type": "command",
            "command": "dorv-cmd-scan --event Stop"
          }
        ]
      }
    ],
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "mine"
          }
        ]
      },
      {
        "matcher": "*",
        "hooks": [
          {
            "type": "command",
            "command": "dorv-cmd-scan --event PreToolUse"
          }
        ]
      }
    ]
  }
}
)");
  EXPECT_EQ(slurp(project_file()), "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}\n")
      << "a group that held only the scanner is gone";
  EXPECT_EQ(slurp(local_file()), untouched) << "an entry with a timeout is not a scanner entry";
}

TEST_F(SettingsFiles, SuffixesLinksAndFilesThatNeedNoChange) {
  // Without a hook home the local file comes first; a suffixed entry anywhere suffixes them all.
  write_file(local_file(), R"({"hooks":{"Stop":[)" + scanner_group("Stop") + "]}}");
  write_file(project_file(),
             R"({"hooks":{"Stop":[)" + scanner_group("Stop", "*", "; exit $LASTEXITCODE") + "]}}");
  std::set<std::string> suffix;
  ASSERT_TRUE(shm::consolidate_scanner_hooks_in_files(repo, std::nullopt, suffix));
  EXPECT_EQ(suffix, (std::set<std::string>{"Stop"}));
  EXPECT_NE(slurp(local_file()).find("--event Stop; exit $LASTEXITCODE"), std::string::npos);
  EXPECT_EQ(Json::parse(slurp(project_file()))["hooks"]["Stop"], Json::array());
  EXPECT_TRUE(fs::exists(repo / ".dorv" / "settings.lock")) << "the repository's lock, no home";

  // A settings file that is a link is rewritten through the link, keeping the file's mode; one
  // that needs no change is not written at all.
  const fs::path real = dir.path() / "dotfiles" / "settings.json";
  write_file(real, R"({"hooks":{"Stop":[)" + scanner_group("Stop", "Bash") + "]}}");
  ::chmod(real.c_str(), 0644);
  fs::create_directories(user_file().parent_path());
  fs::create_symlink(real, user_file());
  suffix.clear();
  ASSERT_TRUE(shm::consolidate_scanner_hooks_in_files(repo, home, suffix));
  EXPECT_TRUE(fs::is_symlink(user_file()));
  EXPECT_EQ(Json::parse(slurp(real))["hooks"]["Stop"][0]["matcher"], "*");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const auto before = fs::last_write_time(real);
  const std::string text = slurp(real);
  ASSERT_TRUE(shm::consolidate_scanner_hooks_in_files(repo, home, suffix));
  EXPECT_EQ(slurp(real), text);
  EXPECT_EQ(fs::last_write_time(real), before);
  // Malformed files are skipped without a change.
  write_file(project_file(), "{not json");
  EXPECT_TRUE(shm::consolidate_scanner_hooks_in_files(repo, home, suffix));
  EXPECT_EQ(slurp(project_file()), "{not json");
}

TEST_F(SettingsFiles, ClaudeProjectTrust) {
  const fs::path cfg = home / ".claude.json";
  EXPECT_EQ(shm::claude_project_trust(cfg, repo), shm::Trust::unknown) << "missing";
  write_file(cfg, "");
  EXPECT_EQ(shm::claude_project_trust(cfg, repo), shm::Trust::unknown) << "empty";
  write_file(cfg, R"({"projects":{"x":{}})");
  EXPECT_EQ(shm::claude_project_trust(cfg, repo), shm::Trust::unknown) << "truncated";
  write_file(cfg, R"({"other":1})");
  EXPECT_EQ(shm::claude_project_trust(cfg, repo), shm::Trust::not_trusted);
  // A key through a link resolves to the same folder; a false entry does not stop the search.
  fs::create_symlink(repo, dir.path() / "link");
  write_file(cfg, Json{{"projects",
                        {{repo.string(), {{"hasTrustDialogAccepted", false}}},
                         {(dir.path() / "link").string(), {{"hasTrustDialogAccepted", true}}}}}}
                      .dump());
  EXPECT_EQ(shm::claude_project_trust(cfg, repo), shm::Trust::trusted);
  write_file(cfg,
             Json{{"projects", {{repo.string(), {{"hasTrustDialogAccepted", "true"}}}}}}.dump());
  EXPECT_EQ(shm::claude_project_trust(cfg, repo), shm::Trust::not_trusted) << "a string";

  // The config file: CLAUDE_CONFIG_DIR's when it exists there, else the hook home's.
  dorv::test::ScopedEnv config_dir("CLAUDE_CONFIG_DIR", (dir.path() / "cfg").string());
  EXPECT_EQ(shm::claude_global_config_path(), cfg);
  fs::remove(cfg);
  EXPECT_EQ(shm::claude_global_config_path(), dir.path() / "cfg" / ".claude.json");
}

TEST_F(SettingsFiles, LaunchSettingsDropWhatTheUsersFilesInstall) {
  write_file(user_file(),
             R"({"hooks":{"Stop":[)" + scanner_group("Stop", "*", "; exit $LASTEXITCODE") +
                 R"(],"PostToolUse":[)" + scanner_group("PostToolUse", "Bash") + "]}}");
  write_file(project_file(), R"({"hooks":{"SessionEnd":[)" + scanner_group("SessionEnd") + "]}}");
  auto launch = [] {
    Json s = Json::object();
    for (const char* e : {"Stop", "PostToolUse", "SessionEnd"})
      s["hooks"][e] = Json::parse("[" + scanner_group(e) + "]");
    return s;
  };
  trust(false);
  Json untrusted = launch();
  shm::dedupe_launch_scanner_hooks(untrusted, repo, home);
  EXPECT_TRUE(untrusted["hooks"]["Stop"].empty()) << "the user's file runs it";
  EXPECT_EQ(untrusted["hooks"]["PostToolUse"].size(), 1u) << "a Bash group does not cover it";
  EXPECT_EQ(untrusted["hooks"]["SessionEnd"].size(), 1u) << "an untrusted project's file";
  trust(true);
  Json trusted = launch();
  shm::dedupe_launch_scanner_hooks(trusted, repo, home);
  EXPECT_TRUE(trusted["hooks"]["SessionEnd"].empty()) << "a trusted project's file counts";
}
