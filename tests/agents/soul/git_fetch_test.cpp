#include <gtest/gtest.h>

#include "agents/soul/cache.hpp"
#include "agents/soul/fetch.hpp"
#include "agents/soul/loopback_server.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::soul::cache {
namespace {

namespace fs = std::filesystem;

const auto put = dorv::test::write_file;

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// A bare repository `soul.git` under `root` holding a SOUL.md, a skill and a hook that would
// write a marker if anything ever ran it.
void make_repo(const fs::path& root) {
  const auto work = root / "work";
  put(work / "SOUL.md", "# Served soul\n");
  put(work / "soul.json", R"({"name":"Served","description":"from git"})");
  put(work / "skills" / "deploy" / "SKILL.md", "---\nname: Deploy\n---\nsteps\n");
  put(work / ".githooks" / "post-checkout", "#!/bin/sh\ntouch " + (root / "ran").string() + "\n");
  fs::permissions(work / ".githooks" / "post-checkout", fs::perms::owner_all);
  ASSERT_EQ(sh("cd '" + work.string() +
               "' && git init -q -b main && git -c user.email=t@t -c user.name=t add -A && "
               "git -c user.email=t@t -c user.name=t commit -qm init && "
               "git clone -q --bare . '" +
               (root / "soul.git").string() + "'"),
            0);
}

TEST(SoulGitFetch, ClonesOverSmartHttpWithoutRunningAnything) {
  test::TempHome home;
  test::TempDir repos;
  make_repo(repos.path());
  test::LoopbackServer server([&](const test::LoopbackRequest& r) -> std::optional<std::string> {
    return test::git_cgi_answer(repos.path(), r);
  });
  SoulBinding b{server.url("/soul.git"), SoulSourceKind::git, std::nullopt, 1};
  auto got = fetch_soul_source(home.path(), b, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "Served");
  EXPECT_EQ(test::slurp(got->soul_path), "# Served soul\n");
  ASSERT_EQ(got->skills.size(), 1u);
  EXPECT_EQ(got->skills[0].name, "Deploy");
  ASSERT_TRUE(got->plugin_dir);
  EXPECT_TRUE(fs::is_regular_file(*got->skills_dir / "deploy" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(got->content_root / ".git"));
  EXPECT_FALSE(fs::exists(repos.path() / "ran"));
  auto meta = read_cache_meta(home.path(), source_cache_key(b.source));
  ASSERT_TRUE(meta && meta->commit_sha);
  EXPECT_EQ(meta->commit_sha->size(), 40u);
  EXPECT_TRUE(got->rev.starts_with(meta->commit_sha->substr(0, 7) + "-"));
  // The branch is honoured; an unknown one fails with git's words and leaves the cache as it was.
  SoulBinding wrong = b;
  wrong.git_ref = "nope";
  auto bad = fetch_soul_source(home.path(), wrong, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("git clone failed (exit 128) for `" + b.source + "`: "))
      << bad.error().message();
  EXPECT_EQ(read_cache_meta(home.path(), source_cache_key(b.source))->current_rev, got->rev);
}

TEST(SoulGitFetch, ASilentServerTimesOut) {
  test::TempHome home;
  test::LoopbackServer server(
      [](const test::LoopbackRequest&) -> std::optional<std::string> { return std::nullopt; });
  SoulBinding b{server.url("/soul.git"), SoulSourceKind::git, std::nullopt, 1};
  auto r = clone_git_source(home.path(), b, b.source, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git clone timed out after 1s for `" + b.source + "`");
  for (auto& e :
       fs::directory_iterator(souls_cache_root(home.path()) / source_cache_key(b.source) / "revs"))
    ADD_FAILURE() << "left behind: " << e.path();
}

TEST(SoulGitFetch, CommandLineAndEnvironment) {
  SoulBinding b{"https://h/x.git", SoulSourceKind::git, std::nullopt, 0};
  auto argv = git_clone_argv(b, "-weird", "/c");
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--branch"), argv.end());
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[argv.size() - 3], "--");
  EXPECT_EQ(argv[argv.size() - 2], "-weird");
  for (std::string flag : {"core.hooksPath=/dev/null", "protocol.file.allow=never",
                           "protocol.ext.allow=never", "core.symlinks=false"})
    EXPECT_NE(std::find(argv.begin(), argv.end(), flag), argv.end()) << flag;
  b.git_ref = "   ";
  argv = git_clone_argv(b, "u", "/c");
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--branch"), argv.end());
  b.git_ref = " -x";
  argv = git_clone_argv(b, "u", "/c");
  auto br = std::find(argv.begin(), argv.end(), "--branch");
  ASSERT_NE(br, argv.end());
  EXPECT_EQ(*(br + 1), " -x");

  test::TempHome home;
  b.git_ref = "-x";
  auto refused = clone_git_source(home.path(), b, b.source, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid git ref `-x`");

  auto env =
      git_clone_env({{"git_terminal_prompt", "1"}, {"GIT_LFS_SKIP_SMUDGE", "0"}, {"A", "b"}});
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                     {"A", "b"},
                     {"GIT_TERMINAL_PROMPT", "0"},
                     {"GIT_LFS_SKIP_SMUDGE", "1"},
                     {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}}));
  env = git_clone_env({{"git_ssh_command", "ssh -i k"}});
  EXPECT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0].second, "ssh -i k");
  std::vector<std::pair<std::string, std::string>> empty;
  drop_git_prompt_env(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(SoulGitFetch, HeadCommitFromGitFiles) {
  test::TempDir g;
  const std::string sha(40, 'b');
  put(g.path() / "HEAD", "ref: refs/heads/main\n");
  put(g.path() / "packed-refs", "# pack-refs with: peeled\r\n" + std::string(40, 'c') +
                                    " refs/heads/mainline\r\n" + sha + " refs/heads/main\r\n");
  EXPECT_EQ(read_head_commit(g.path()), sha);
  put(g.path() / "refs" / "heads" / "main", std::string(40, 'd') + "\n");
  EXPECT_EQ(read_head_commit(g.path()), std::string(40, 'd'));
  put(g.path() / "HEAD", std::string(40, 'e') + "\n");
  EXPECT_EQ(read_head_commit(g.path()), std::string(40, 'e'));
  put(g.path() / "HEAD", "abc\n");
  EXPECT_FALSE(read_head_commit(g.path()));
}

}  // namespace
}  // namespace dorv::soul::cache
