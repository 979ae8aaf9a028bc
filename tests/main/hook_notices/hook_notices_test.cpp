// The launch's hook-health notices and the automatic Codex repair, which never grants trust.
#include <gtest/gtest.h>

#include "main/main/hook_notices.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using dorv::test::slurp;
using dorv::test::write_file;

TEST(HookNotices, WarningBlock) {
  EXPECT_FALSE(dorv::main::format_warning_block({}));
  EXPECT_EQ(dorv::main::format_warning_block({"one", "two"}),
            "[dorv] warning: one\n[dorv] warning: two\n");
}

TEST(HookNotices, TheLaunchRepairNeverTrustsTheRepository) {
  dorv::test::TempDir dir;
  const fs::path repo = dir.path() / "repo", home = dir.path() / "home";
  fs::create_directories(repo / ".git");
  write_file(repo / ".codex" / "hooks.json",
             R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"x.cmd"}]}]}})");
  write_file(home / ".codex" / "config.toml", "[features] # f\ncodex_hooks = false\n");
  dorv::test::ScopedEnv hook_home("DORV_HOOK_HOME", home.string());
  const fs::path cwd = fs::current_path();
  fs::current_path(repo);
  auto r = dorv::main::repair_codex_hooks();
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slurp(home / ".codex" / "config.toml"), "[features] # f\nhooks = false\n");
  EXPECT_NE(slurp(repo / ".codex" / "hooks.json").find("x.cmd; exit $LASTEXITCODE"),
            std::string::npos);
}

TEST(HookNotices, TheRmIdentityRelaxIsKeyedToTheBuildTreeNotAManifestLine) {
  namespace fs = std::filesystem;
  dorv::test::TempDir tmp("own-repo");
  const fs::path repo = tmp.path() / "dorv";
  dorv::test::write_file(
      repo / "CMakeLists.txt",
      "cmake_minimum_required(VERSION 3.25)\n  project(dorv VERSION 1 LANGUAGES CXX)  \r\n");
  dorv::test::write_file(repo / "build" / "dev" / "dorv", "exe");
  dorv::test::write_file(tmp.path() / "elsewhere" / "dorv", "exe");
  EXPECT_TRUE(dorv::main::is_own_source_repo(repo, repo / "build" / "dev" / "dorv"));
  // A clone carrying the same manifest does not relax the guard of a dorv built elsewhere.
  EXPECT_FALSE(dorv::main::is_own_source_repo(repo, tmp.path() / "elsewhere" / "dorv"));
  EXPECT_FALSE(dorv::main::is_own_source_repo(repo, repo));
  // Without the manifest line (or with the words inside a longer one) nothing is relaxed.
  dorv::test::write_file(repo / "CMakeLists.txt", "# project(dorv VERSION 1)\nproject(dorvx)\n");
  EXPECT_FALSE(dorv::main::is_own_source_repo(repo, repo / "build" / "dev" / "dorv"));
  EXPECT_FALSE(
      dorv::main::is_own_source_repo(tmp.path() / "none", repo / "build" / "dev" / "dorv"));
}
