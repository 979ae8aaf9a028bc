// WorktreeCreate and WorktreeRemove through the built hook against real repositories with a real
// `origin`, and the folder naming they share with checkout placement.
#include "hooks/block_bad_cmd/worktree_hooks.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::block_bad_cmd {
namespace {

namespace fs = std::filesystem;

void git(const fs::path& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir.string() +
                          "' -c user.email=t@t -c user.name=t -c init.defaultBranch=main " + args +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string git_out(const fs::path& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir.string() + "' " + args;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(WorktreeFolders, NamesAndReservation) {
  EXPECT_EQ(worktree_name_part("Fix login!"), "Fix-login");
  EXPECT_EQ(worktree_name_part("?!*"), "worktree");
  EXPECT_EQ(worktree_name_part(std::string(80, 'a')), std::string(64, 'a'));
  const fs::path parent("/p");
  EXPECT_EQ(worktree_dir_name(parent, "my-app", "my-app-wt-feature", 1), "/p/my-app-wt-feature");
  EXPECT_EQ(worktree_dir_name(parent, "my-app", "wt-", 1), "/p/my-app");
  EXPECT_EQ(worktree_dir_name(parent, "   ", "x", 3), "/p/work-wt-x-3");
  EXPECT_EQ(check_plain_component("suffix", "a:b"),
            "invalid worktree suffix \"a:b\": must be one plain path component");
  EXPECT_NE(check_plain_component("slug", ".."), std::nullopt);
  EXPECT_EQ(check_plain_component("slug", "caf\u00e9-\u0101"), std::nullopt);  // UTF-8 kept
  test::TempDir t("dorv-wt-names");
  auto first = reserve_worktree_dir(t.path(), "my-app", "Fix-login");
  auto second = reserve_worktree_dir(t.path(), "my-app", "Fix-login");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "my-app-wt-Fix-login");
  EXPECT_EQ(second->filename(), "my-app-wt-Fix-login-2");
  EXPECT_FALSE(reserve_worktree_dir(t.path(), "my-app", "a/b"));
}

class WorktreeHooks : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path seed = h_.home() / "seed", bare = h_.home() / "bare.git";
    fs::create_directories(seed);
    git(seed, "init -q");
    std::ofstream(seed / "a.txt") << "a\n";
    git(seed, "add a.txt");
    git(seed, "commit -qm first");
    git(h_.home(), "clone -q --bare '" + seed.string() + "' '" + bare.string() + "'");
    repo_ = h_.home() / "src" / "my app";
    fs::create_directories(repo_.parent_path());
    git(h_.home(), "clone -q '" + bare.string() + "' '" + repo_.string() + "'");
    root_ = h_.home() / ".dorv" / "worktrees";
  }
  test::HookOutcome create(const nlohmann::json& payload,
                           const std::map<std::string, std::string>& env = {}) {
    return h_.hook(payload.dump(), {"--event", "WorktreeCreate"}, env);
  }
  test::HookOutcome remove(const std::string& path) {
    return h_.hook(nlohmann::json{{"worktree_path", path}}.dump(), {"--event", "WorktreeRemove"});
  }
  test::HookRunner h_;
  fs::path repo_, root_;
};

TEST_F(WorktreeHooks, CreateFromTheRemoteDefaultBranchAndRemoveOnlyManagedClean) {
  const nlohmann::json request = {
      {"session_id", "s"}, {"cwd", repo_.string()}, {"name", "Fix login!"}};
  auto made = create(request);
  ASSERT_EQ(made.code, 0) << made.err;
  const fs::path first = root_ / "my-app-wt-Fix-login";
  EXPECT_EQ(made.out, first.string() + "\n");
  EXPECT_EQ(git_out(first, "rev-parse --abbrev-ref HEAD"), "worktree-Fix-login");
  EXPECT_EQ(git_out(first, "rev-parse HEAD"), git_out(repo_, "rev-parse origin/main"));
  auto again = create(request);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, (root_ / "my-app-wt-Fix-login-2").string() + "\n");
  EXPECT_EQ(git_out(root_ / "my-app-wt-Fix-login-2", "rev-parse --abbrev-ref HEAD"),
            "worktree-Fix-login-2");
  EXPECT_EQ(create({{"cwd", repo_.string()}, {"name", "my-app-wt-feature"}}).out,
            (root_ / "my-app-wt-feature").string() + "\n");

  auto no_cwd = create({{"name", "x"}});
  EXPECT_EQ(no_cwd.code, 1);
  EXPECT_EQ(no_cwd.err, "[dorv worktree] the payload has no cwd\n");
  auto gated = create({{"cwd", repo_.string()}, {"name", "gated"}}, {{"DORV_WORKTREE_GATE", "1"}});
  EXPECT_EQ(gated.code, 1);
  EXPECT_FALSE(fs::exists(root_ / "my-app-wt-gated"));
  EXPECT_EQ(create({{"cwd", repo_.string()}, {"name", "ok"}},
                   {{"DORV_WORKTREE_GATE", "1"}, {"DORV_ALLOW_WORKTREES", "1"}})
                .code,
            0);

  auto outside = remove(repo_.string());
  EXPECT_EQ(outside.code, 1);
  EXPECT_NE(outside.err.find("is not under dorv's worktree root; leaving it alone"),
            std::string::npos);
  std::ofstream(first / "a.txt") << "changed\n";
  auto kept = remove(first.string());
  EXPECT_EQ(kept.code, 1);
  EXPECT_EQ(kept.err.rfind("[dorv worktree] kept ", 0), 0u) << kept.err;
  EXPECT_TRUE(fs::exists(first / "a.txt"));
  EXPECT_EQ(remove((root_ / "my-app-wt-Fix-login-2").string()).code, 0);
  EXPECT_FALSE(fs::exists(root_ / "my-app-wt-Fix-login-2"));
}

TEST_F(WorktreeHooks, HeadModeAndShellWorktreesAskForConsent) {
  fs::create_directories(repo_ / ".claude");
  std::ofstream(repo_ / ".claude" / "settings.json") << R"({"worktree":{"baseRef":"head"}})";
  std::ofstream(repo_ / "b.txt") << "b\n";
  git(repo_, "add b.txt");
  git(repo_, "commit -qm local");
  auto made = create({{"cwd", repo_.string()}, {"name", "h"}});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(git_out(root_ / "my-app-wt-h", "rev-parse HEAD"), git_out(repo_, "rev-parse HEAD"));

  nlohmann::json bash = {
      {"session_id", "s"},
      {"hook_event_name", "PreToolUse"},
      {"tool_name", "Bash"},
      {"cwd", repo_.string()},
      {"tool_input", {{"command", "git worktree add " + (root_ / "x").string()}}}};
  auto gated = h_.hook(bash.dump(), {}, {{"DORV_WORKTREE_GATE", "1"}});
  EXPECT_EQ(gated.code, 2) << gated.out;
  EXPECT_NE(gated.out.find("Git worktrees are off for this session"), std::string::npos)
      << gated.out;
  EXPECT_EQ(h_.hook(bash.dump()).code, 0);
  nlohmann::json agent = bash;
  agent["tool_name"] = "Agent";
  agent["tool_input"] = {{"prompt", "x"}, {"isolation", "worktree"}};
  EXPECT_EQ(h_.hook(agent.dump(), {}, {{"DORV_WORKTREE_GATE", "1"}}).code, 2);
}

}  // namespace
}  // namespace dorv::block_bad_cmd
