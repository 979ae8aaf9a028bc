// The checkout a git command acts on, resolved before it runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "hooks/block_bad_cmd/git_checkouts.hpp"
#include "test_support/run_dorv.hpp"

namespace bb = dorv::block_bad_cmd;
namespace fs = std::filesystem;

namespace {

using Targets = std::variant<std::vector<fs::path>, std::string>;

// Fixes the dialect to Bash and the starting directory to /w/app, so the relative paths in the
// table below resolve against /w/app.
Targets targets(const std::string& command) {
  return bb::checkout_targets(command, dorv::shell_ast::ShellDialect::Bash, "/w/app");
}

TEST(GitCheckouts, Resolution) {
  // A list holds the checkouts to ask about, and an empty list means the command touches none. A
  // string is the refusal text. The variant comparison checks which alternative is held first, so
  // an empty list cannot match a refusal.
  struct Case {
    std::string command;
    Targets expected;
  };
  // Paths compare as written, not by the folder they reach: "-C ../other" must give
  // "/w/app/../other", and "/w/other" would fail. A git dir named ".git" stands for its parent, so
  // "/r/.git" gives "/r", while "/r/repo.git" names no worktree and is refused.
  const std::vector<Case> cases = {
      {"git status && git commit -m x", std::vector<fs::path>{"/w/app"}},
      {"git -C ../other commit -m x", std::vector<fs::path>{"/w/app/../other"}},
      {"git --git-dir=/r/.git commit", std::vector<fs::path>{"/r"}},
      // A prefix assignment changes git's environment: the whole command is refused.
      {"GIT_WORK_TREE=/wt git commit",
       std::string("cannot verify Git checkout after changing Git environment; run Git in a "
                   "separate tool call")},
      {"git -c a=b log && git stash", std::vector<fs::path>{"/w/app"}},
      {"echo 'git commit'", std::vector<fs::path>{}},
      {"ls", std::vector<fs::path>{}},
      {"git -C", std::string("missing Git path option value")},
      {"git --git-dir=/r/repo.git commit",
       std::string("cannot verify checkout for git --git-dir; run from its worktree or set "
                   "--work-tree")},
      {"GIT_DIR=/x/.git git commit",
       std::string("cannot verify Git checkout after changing Git environment; run Git in a "
                   "separate tool call")},
      {"export GIT_WORK_TREE=/y; git status",
       std::string("cannot verify Git checkout after changing Git environment; run Git in a "
                   "separate tool call")},
      {"env --chdir=/x git commit",
       std::string("cannot verify Git checkout after env --chdir; run Git in a separate tool "
                   "call")},
      {"cd \"$D\" && git commit",
       std::string("cannot verify Git checkout after a directory change only known when the "
                   "command runs; run Git in a separate tool call")},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so the trace tells which command failed.
    SCOPED_TRACE(c.command);
    EXPECT_EQ(targets(c.command), c.expected);
  }
}

TEST(GitCheckouts, ClaimsFailOpenWithoutTheDaemon) {
  dorv::test::HookRunner h;
  // A checkout whose state folder has no daemon: the claim cannot be asked, the command goes on.
  const auto repo = h.home() / "repo";
  std::filesystem::create_directories(repo);
  // The claim needs a real checkout, so the test stops here if git cannot make one. The quotes
  // keep a path with spaces as one shell word.
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  auto r = h.hook(R"({"tool_name":"Bash","tool_input":{"command":"git commit -m x"},"cwd":")" +
                  repo.string() + "\"}");
  EXPECT_EQ(r.code, 0) << r.err;
  // Exit code 0 would also result if no claim were tried; these messages show that it was tried
  // and then waived.
  EXPECT_NE(r.err.find("[dorv checkout claim] daemon unavailable: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; allowing git command"), std::string::npos) << r.err;
  // Outside any checkout there is no claim to ask about.
  auto outside =
      h.hook(R"({"tool_name":"Bash","tool_input":{"command":"git commit -m x"},"cwd":"/"})");
  EXPECT_EQ(outside.err.find("checkout claim"), std::string::npos) << outside.err;
  auto off = h.hook(R"({"tool_name":"Bash","tool_input":{"command":"git commit -m x"}})", {},
                    {{"DORV_CHECKOUT_CLAIM_OVERRIDE", "1"}});
  EXPECT_EQ(off.err.find("checkout claim"), std::string::npos);
  // Only a missing daemon is waived. A checkout that cannot be determined still blocks the command
  // with exit code 2.
  auto env = h.hook(R"({"tool_name":"Bash","tool_input":{"command":"GIT_DIR=x git commit"}})");
  EXPECT_EQ(env.code, 2);
  EXPECT_NE(env.err.find("[dorv checkout claim] cannot verify Git checkout"), std::string::npos);
}

}  // namespace
