// `dorv loop` through the built binary in a temporary git repository: a fake agent writes its
// markers on chosen iterations, and the same fake, run as the verifier, answers with the verdicts
// the test scripts. Exit codes, the loop folder and the feedback into the next prompt are checked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using dorv::test::slurp;

struct LoopRepo {
  dorv::test::TempDir dir{"dorv-loop"};
  fs::path home = dir.path() / "home";
  fs::path bin = dir.path() / "bin";
  fs::path repo = dir.path() / "repo";

  // `script`: per iteration one word (done, blocked, fail or none); `verdicts`: the verifier's
  // answer lines in order, each "CODE JSON-VERDICT".
  LoopRepo(const std::string& script, const std::string& verdicts) {
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(repo);
    EXPECT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
    std::ofstream(repo / ".gitignore") << "build/";
    std::ofstream(home / "script") << script;
    std::ofstream(home / "verdicts") << verdicts;
    const auto agent = bin / "claude";
    // clang-format off
    std::ofstream(agent) << R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.90 (Claude Code)"; exit 0; fi
for a in "$@"; do last="$a"; done
case "$last" in
  *"DORV LOOP COMPLETION VERIFIER"*)
    n=$(cat "$HOME/verified" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$HOME/verified"
    line=$(sed -n "${n}p" "$HOME/verdicts")
    code=${line%% *}; verdict=${line#* }
    echo "verifier chatter"
    printf '{"type":"result","is_error":false,"result":"DORV_LOOP_VERDICT %s"}\n' "$verdict"
    exit "$code";;
esac
n=$(cat "$HOME/iter" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$HOME/iter"
printf '%s\n---\n' "$last" >> "$HOME/prompts"
word=$(sed -n "${n}p" "$HOME/script")
mkdir -p .dorv/loop
case "$word" in
  done) echo "all fixed in $n" > .dorv/loop/DONE;;
  blocked) echo "need a key" > .dorv/loop/BLOCKED;;
  fail) exit 5;;
  line) printf '{"type":"result","is_error":false,"num_turns":2,"result":"fixed\\n<<<DORV_LOOP_DONE: via line>>>"}\n';;
esac
exit 0
)sh";
    // clang-format on
    fs::permissions(agent, fs::perms::owner_all);
  }

  std::pair<int, std::string> run(const std::string& args) {
    const std::string cmd = "cd " + repo.string() + " && env HOME=" + home.string() +
                            " PATH=" + bin.string() + ":/usr/bin:/bin timeout 120 " + DORV_EXE +
                            " " + args + " </dev/null 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int st = ::pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
  }
};

const std::string kComplete = R"(0 {\"status\":\"complete\",\"reason\":\"tests pass\"})";
const std::string kIncomplete = R"(0 {\"status\":\"incomplete\",\"reason\":\"docs missing\"})";

TEST(LoopRun, VerifiedDoneEndsTheLoopWithZero) {
  LoopRepo r("none\ndone\n", kComplete + "\n");
  auto [code, out] = r.run("loop 'fix the bug' --loop-count 3");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[dorv loop] verification approved at iteration 2: tests pass"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[dorv loop] DONE at iteration 2: all fixed in 2"), std::string::npos);
  // The approved claim is back in place, and the run is summed up in the repository root.
  EXPECT_EQ(slurp(r.repo / ".dorv/loop/DONE"), "all fixed in 2\n");
  const auto summary = slurp(r.repo / "LOOP_DONE.md");
  EXPECT_NE(summary.find("- Outcome: DONE\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("- Iterations: 2/3\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("|    1 |    0 |\n|    2 |    0 |\n"), std::string::npos) << summary;
  EXPECT_EQ(slurp(r.repo / ".dorv/loop/LOOP.md"), "fix the bug");
  EXPECT_EQ(slurp(r.repo / ".gitignore"), "build/\n.dorv/loop\n");
  const auto log = slurp(r.repo / ".dorv/loop/log.txt");
  EXPECT_NE(log.find("=== iteration 2 end rc=0 "), std::string::npos) << log;
  EXPECT_NE(log.find(" DONE ===\n"), std::string::npos) << log;
  EXPECT_NE(slurp(r.repo / ".dorv/loop/info.json").find("\"completed\": true"), std::string::npos);
}

TEST(LoopRun, RejectedClaimFeedsTheNextPrompt) {
  LoopRepo r("done\ndone\n", kIncomplete + "\n" + kComplete + "\n");
  auto [code, out] = r.run("loop 'fix the bug' --loop-count 3");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[dorv loop] verification rejected at iteration 1: docs missing"),
            std::string::npos)
      << out;
  const auto prompts = slurp(r.home / "prompts");
  const auto second = prompts.substr(prompts.find("---\n") + 4);
  EXPECT_EQ(prompts.substr(0, prompts.find("---\n")).find("Completion verification rejected"),
            std::string::npos);
  EXPECT_NE(second.find("Completion verification rejected the previous claim. Review these unmet "
                        "criteria against the original task:\ndocs missing\n"),
            std::string::npos)
      << second;
  EXPECT_NE(slurp(r.repo / ".dorv/loop/log.txt")
                .find("[dorv loop] verification rejected at iteration 1: docs missing\n"),
            std::string::npos);
}

TEST(LoopRun, ExitCodesOfTheOtherEnds) {
  struct Case {
    std::string script, verdicts;
    int code;
    std::string says, outcome;
  };
  const std::vector<Case> cases = {
      {"none\nblocked\n", "", 3, "[dorv loop] BLOCKED at iteration 2: need a key", "BLOCKED"},
      {"none\nnone\n", "", 2,
       "[dorv loop] iteration count (2) exhausted without a DONE marker; task did not converge.",
       "iteration cap exhausted"},
      {"fail\n", "", 5, "[dorv] iteration 1 failed with exit code 5", "exit"},
      // A verdict followed by a failing exit is no verdict.
      {"done\n",
       R"(2 {\"status\":\"complete\",\"reason\":\"ok\"})"
       "\n",
       1, "[dorv loop] verification failed at iteration 1: verifier exited with code 2", "exit"},
      {"done\n",
       R"(0 {\"status\":\"Complete\",\"reason\":\"ok\"})"
       "\n",
       1, "[dorv loop] verification failed at iteration 1: invalid verifier verdict", "exit"},
      {"done\n",
       R"(0 {\"status\":\"complete\",\"reason\":\"  \"})"
       "\n",
       1, "verifier reason must be nonempty and single-line", "exit"},
  };
  for (const auto& c : cases) {
    LoopRepo r(c.script, c.verdicts);
    auto [code, out] = r.run("loop 'fix the bug' --loop-count 2");
    EXPECT_EQ(code, c.code) << c.script << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(slurp(r.repo / "LOOP_DONE.md").find("- Outcome: " + c.outcome + "\n"),
              std::string::npos)
        << slurp(r.repo / "LOOP_DONE.md");
  }
}

TEST(LoopRun, AMarkerLineInTheOutputIsAClaimWithoutAFile) {
  LoopRepo r("none\nline\n", kComplete + "\n");
  auto [code, out] = r.run("loop 'fix the bug' --loop-count 3");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[dorv loop] DONE at iteration 2: via line"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(r.repo / ".dorv/loop/DONE")) << "an approval writes no DONE of its own";
  // The print-mode iteration shows its progress line and its summary box.
  EXPECT_NE(out.find("[claude] done · 2 turns"), std::string::npos) << out;
  EXPECT_NE(out.find("| iteration 2  status: ok"), std::string::npos) << out;
}

TEST(LoopRun, TerminalModeReadsOnlyTheMarkerFiles) {
  LoopRepo r("line\ndone\n", kComplete + "\n");
  auto [code, out] = r.run("--pty loop 'fix the bug' --loop-count 3");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[dorv loop] DONE at iteration 2: all fixed in 2"), std::string::npos) << out;
  EXPECT_EQ(slurp(r.home / "verified"), "1\n");
}

TEST(LoopRun, WithoutMarkersTheLoopRunsEveryIterationAndKeepsItsFolder) {
  LoopRepo r("done\nnone\n", "");
  auto [code, out] = r.run("loop 'fix the bug' --loop-count 2 --no-done");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(slurp(r.home / "iter"), "2\n");
  EXPECT_FALSE(fs::exists(r.home / "verified"));
  EXPECT_NE(slurp(r.repo / "LOOP_DONE.md").find("- Iterations: 2/2\n"), std::string::npos);
}

TEST(LoopRun, EarlyDoneIsRemovedUntilTheMinimumIteration) {
  LoopRepo r("done\ndone\n", kComplete + "\n");
  auto [code, out] = r.run("loop 'fix the bug' --loop-count 3 --min-iterations 2");
  EXPECT_EQ(code, 0) << out;
  // Only the second claim reached the verifier.
  EXPECT_EQ(slurp(r.home / "verified"), "1\n");
  EXPECT_NE(out.find("DONE at iteration 2"), std::string::npos) << out;
}

}  // namespace
