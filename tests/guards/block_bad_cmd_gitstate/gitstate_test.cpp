/*
 * Exercises the guard that counts plain `git status` calls per session and checkout and refuses
 * the one that passes the limit. check_git_state takes the hook's view, with tool, command,
 * session and folder, while record_git_status_call takes the state folder, time and limit
 * directly, so windows can be tested without waiting. Counts live in one JSON file per session
 * below the state folder. Calls within a test build on each other, so their order matters.
 */
#include "guards/block_bad_cmd_gitstate/gitstate.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_gitstate {
namespace {

namespace fs = std::filesystem;
using test::GuardSession;

// The session must stay the first member: repo and other are initialised from s.cwd(), and members
// are set up in the order they are declared.
struct Repos {
  GuardSession s;
  fs::path repo = fs::path(s.cwd()) / "repo";
  fs::path other = fs::path(s.cwd()) / "other";
  Repos() {
    // An empty .git folder is enough for repo to be recognised as a checkout.
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "src");
    fs::create_directories(other / "sub");
    // A linked worktree: `.git` is a file.
    std::ofstream(other / ".git") << "gitdir: /elsewhere\n";
  }
  // Runs the command as if issued from repo; a relative -C therefore starts there.
  std::optional<std::string> call(std::string_view cmd, std::string session = "s-1",
                                  std::string_view tool = "Bash") const {
    auto in = GuardSession::bash(cmd);
    return check_git_state(tool, &in, session, repo.string());
  }
};

TEST(GitStateGuard, ThirdStatusIsRefusedOnceThenRunsFreely) {
  Repos r;
  EXPECT_EQ(r.call("git status"), std::nullopt);
  EXPECT_EQ(r.call("git status --short --branch"), std::nullopt);
  auto third = r.call("git status");
  ASSERT_TRUE(third);
  // The arguments are the count reached, 3, and the limit, 2.
  EXPECT_EQ(*third, refusal_message(r.repo, 3, 2));
  EXPECT_NE(third->find("`git status` has run 3 times in " + r.repo.string() +
                        " this session (limit 2)."),
            std::string::npos);
  EXPECT_NE(third->find("\n  cd " + r.repo.string() + " && \"$DORV_EXE\" tool run git/state.py\n"),
            std::string::npos);
  // The refusal is given once: calls four and five are over the limit too and still pass.
  EXPECT_EQ(r.call("git status"), std::nullopt);
  EXPECT_EQ(r.call("git status -sb"), std::nullopt);
  // Another tool or no session: never counted.
  EXPECT_EQ(r.call("git status", "s-1", "PowerShell"), std::nullopt);
  auto in = GuardSession::bash("git status");
  EXPECT_EQ(check_git_state("Bash", &in, std::nullopt, r.repo.string()), std::nullopt);
}

TEST(GitStateGuard, OnlyPlainStatusQueriesCount) {
  Repos r;
  // With a limit of 1 a second counted call is refused, which is why each ignored command below
  // runs twice.
  test::ScopedEnv limit("DORV_GIT_STATE_LIMIT", "1");
  const char* ignored[] = {"git status --porcelain",
                           "git status src/",
                           "git status -uno",
                           "git status | head",
                           "git status; git log",
                           "git status > s.txt",
                           "FOO=1 git status",
                           "git.exe status",
                           "/usr/bin/git status",
                           "git log",
                           "git -C",
                           "DORV_ALLOW_GIT_STATE=1 git status"};
  for (const char* cmd : ignored) {
    EXPECT_EQ(r.call(cmd), std::nullopt) << cmd;
    EXPECT_EQ(r.call(cmd), std::nullopt) << cmd;
  }
  // No state file at all shows that the ignored calls were not even recorded.
  EXPECT_EQ(r.s.files_in("git-state-guard"), 0u);
  // Global options before the subcommand are skipped. This is call one for repo, so the -P form
  // below is call two and over the limit.
  EXPECT_EQ(r.call("git -c color.ui=never --no-pager status --short"), std::nullopt);
  EXPECT_TRUE(r.call("git -P status"));
}

TEST(GitStateGuard, CountsPerCheckoutWithDashC) {
  Repos r;
  test::ScopedEnv limit("DORV_GIT_STATE_LIMIT", "1");
  // -C ../other/sub lands in the linked worktree; a later -C replaces an earlier one.
  EXPECT_EQ(r.call("git -C ../other/sub status"), std::nullopt);
  // The call above already counted one for other through its sub folder, so reaching the same root
  // by another path makes two.
  auto hit = r.call("git -C src -C '" + r.other.string() + "' status");
  ASSERT_TRUE(hit);
  EXPECT_NE(hit->find("in " + r.other.string() + " this session"), std::string::npos);
  // repo has its own count and starts from zero, whatever other has reached.
  EXPECT_EQ(r.call("git status"), std::nullopt);
  EXPECT_TRUE(r.call("git status"));
  // Outside every checkout nothing is counted.
  auto in = GuardSession::bash("git status");
  // This needs a root folder without a .git entry. The repeat matters, since a counted first call
  // would pass as well.
  EXPECT_EQ(check_git_state("Bash", &in, "s-1", "/"), std::nullopt);
  EXPECT_EQ(check_git_state("Bash", &in, "s-1", "/"), std::nullopt);
}

TEST(GitStateGuard, WindowStateFileAndFailures) {
  Repos r;
  // Times are plain seconds handed in by the test, so an hour can pass without a sleep.
  const std::uint64_t t0 = 1'700'000'000;
  EXPECT_EQ(record_git_status_call(r.s.state(), "a:b", r.repo, t0, 2), std::nullopt);
  EXPECT_EQ(record_git_status_call(r.s.state(), "a:b", r.repo, t0 + 1, 2), std::nullopt);
  // Ids that differ only outside [A-Za-z0-9-] share one file.
  auto hit = record_git_status_call(r.s.state(), "a/b", r.repo, t0 + 2, 2);
  ASSERT_TRUE(hit);
  // Two calls as a:b and one as a/b add up to 3.
  EXPECT_EQ(hit->second, 3u);
  EXPECT_EQ(state_file(r.s.state(), "a/b").filename(), "a_b.json");
  // The folder exists from here on, and the hand-written files below need it, because ofstream
  // creates no folders.
  EXPECT_TRUE(fs::exists(r.s.state() / "git-state-guard" / "a_b.json"));
  // After an hour without calls the window starts again.
  EXPECT_EQ(record_git_status_call(r.s.state(), "a_b", r.repo, t0 + 2 + 3601, 2), std::nullopt);
  EXPECT_EQ(record_git_status_call(r.s.state(), "a_b", r.repo, t0 + 2 + 3602, 2), std::nullopt);
  // A new refusal shows that the restart cleared the earlier refusal as well as the count;
  // otherwise this call would run freely.
  EXPECT_TRUE(record_git_status_call(r.s.state(), "a_b", r.repo, t0 + 2 + 3603, 2));
  // A file missing a key is the empty state.
  std::ofstream(state_file(r.s.state(), "m")) << R"({"repos":{"x":{"calls":9,"last":1}}})";
  // Had the stored 9 been used, this call would be the tenth and refused at a limit of 1.
  EXPECT_EQ(record_git_status_call(r.s.state(), "m", "x", 2, 1), std::nullopt);
  EXPECT_TRUE(record_git_status_call(r.s.state(), "m", "x", 3, 1));
  // The positional form is read too.
  std::ofstream(state_file(r.s.state(), "p")) << R"([{"x":[5,false,10]}])";
  // The stored 5 becomes 6, one more than the limit of 5.
  EXPECT_EQ(record_git_status_call(r.s.state(), "p", "x", 11, 5)->second, 6u);
  // At most 24 checkouts are kept.
  for (int i = 0; i < 30; ++i)
    record_git_status_call(r.s.state(), "many", "r" + std::to_string(i),
                           t0 + static_cast<std::uint64_t>(i), 2);
  std::ifstream in(state_file(r.s.state(), "many"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Thirty names with rising times leave the newest 24, r6 to r29, so r5 is the last one dropped.
  EXPECT_EQ(text.find("\"r5\""), std::string::npos);
  EXPECT_NE(text.find("\"r6\""), std::string::npos);
  // A state folder that cannot be created: nothing is refused.
  fs::remove_all(r.s.state() / "git-state-guard");
  // A plain file now holds the folder's name, so the folder cannot be made again.
  std::ofstream(r.s.state() / "git-state-guard") << "x";
  // With a limit of 0 even a first call would be refused if it could be recorded.
  EXPECT_EQ(record_git_status_call(r.s.state(), "z", r.repo, t0, 0), std::nullopt);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_gitstate
