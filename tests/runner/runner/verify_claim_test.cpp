// The verification of one DONE claim with a real verifier process (a shell script in place of
// the harness): staging of the DONE file, claims from output lines, failures and the time bound.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runner/runner_loop_verification/verify.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::runner_loop_verification {
namespace {

namespace fs = std::filesystem;

using dorv::test::slurp;

// Holds all that one verification reads or fills in. Tests adjust the plan, the loop or the
// interrupt flag after construction, then call verify() and look at the feedback and the files in
// dir.
struct Verifier {
  test::TempDir dir{"dorv-verify"};
  launch_plan::LaunchPlan plan;
  command::loop_task::LoopRecord loop;
  foreground_runtime::PreparedBackendLaunch prepared;
  std::atomic<bool> interrupted{false};
  VerificationFeedback feedback;

  // `body`: the shell script run as the verifier; the prompt arrives as its $0.
  explicit Verifier(const std::string& body) {
    plan.iterations = 3;
    plan.cwd = dir.path().string();
    // Both markers lie in the temporary directory, so a claim file of one fixture cannot be seen
    // by another.
    plan.loop_markers = launch_plan::LoopMarkers{(dir.path() / "DONE").string(),
                                                 (dir.path() / "BLOCKED").string(), std::nullopt};
    loop.task = "the task";
    loop.root = dir.path();
    // The last argument is the slot for the prompt. One test below puts other text there and gets
    // "missing verifier prompt".
    loop.verifier_argv = {"/bin/sh", "-c", body, ""};
    prepared.env = {{"PATH", "/usr/bin:/bin"}};
  }
  // Read both values of the result. In these tests the first is false only for a rejected claim;
  // the second is 0 after a verdict, 1 when the verification itself failed and 130 when
  // interrupted. So {true, 1} is not an approval.
  std::pair<bool, std::int32_t> verify(const Claim& claim,
                                       std::chrono::seconds limit = std::chrono::seconds(300)) {
    // The 1 is the iteration number that the messages repeat as "at iteration 1".
    return verify_done_claim(plan, {&prepared, &loop, limit}, 1, claim, interrupted, feedback,
                             nullptr);
  }
};

// The verdict is JSON inside a JSON string, so its quotes need backslashes; the shell's single
// quotes pass them on unchanged.
const std::string kApprove =
    R"(echo '{"type":"result","is_error":false,"result":"DORV_LOOP_VERDICT {\"status\":\"complete\",\"reason\":\"seen\"}"}')";

TEST(VerifyClaim, AStagedClaimComesBackOnlyWhenApproved) {
  Verifier v(kApprove);
  std::ofstream(v.dir.path() / "DONE") << "done it\n";
  // The claim lacks the file's final newline and still matches it, and the file comes back with
  // the newline in place. The true marks a claim taken from the DONE file.
  EXPECT_EQ(v.verify({"done it", true}), (std::pair<bool, std::int32_t>{true, 0}));
  EXPECT_EQ(slurp(v.dir.path() / "DONE"), "done it\n");
  // No staging folder is left behind.
  std::size_t entries = 0;
  // Counts whatever is not DONE, so this also shows that an approval leaves no .dorv log folder,
  // unlike the rejection below.
  for (const auto& e : fs::directory_iterator(v.dir.path()))
    entries += e.path().filename() != "DONE";
  EXPECT_EQ(entries, 0u);

  Verifier reject(
      R"(echo '{"type":"result","result":"DORV_LOOP_VERDICT {\"status\":\"incomplete\",\"reason\":\"no tests\"}"}')");
  std::ofstream(reject.dir.path() / "DONE") << "done it";
  EXPECT_EQ(reject.verify({"done it", true}), (std::pair<bool, std::int32_t>{false, 0}));
  EXPECT_FALSE(fs::exists(reject.dir.path() / "DONE")) << "a rejected claim stays consumed";
  EXPECT_EQ(reject.feedback.criteria, "no tests");
  EXPECT_NE(slurp(reject.dir.path() / ".dorv/loop/log.txt")
                .find("[dorv loop] verification rejected at iteration 1: no tests"),
            std::string::npos);
  // prompt_index 2 points at "task text". The reason stored by the rejection is appended to that
  // argument, which is how the next run learns what was missing.
  reject.plan.command = {"claude", "-p", "task text"};
  reject.loop.prompt_index = 2;
  EXPECT_EQ(iteration_args(reject.plan, &reject.loop, reject.feedback)[2],
            "task text\n\nCompletion verification rejected the previous claim. Review these unmet "
            "criteria against the original task:\nno tests\n");
}

TEST(VerifyClaim, ClaimsFromOutputAreNotStagedAndAChangedFileFails) {
  Verifier v(kApprove);
  EXPECT_EQ(v.verify({"from a line", false}), (std::pair<bool, std::int32_t>{true, 0}));
  EXPECT_FALSE(fs::exists(v.dir.path() / "DONE")) << "an approval writes no DONE of its own";
  std::ofstream(v.dir.path() / "DONE") << "changed text";
  testing::internal::CaptureStderr();
  // The verifier script would approve, so the failure comes from the file's text differing from
  // the claim.
  EXPECT_EQ(v.verify({"checked text", true}), (std::pair<bool, std::int32_t>{true, 1}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "verification failed at iteration 1: DONE changed before verification"),
            std::string::npos);
  EXPECT_EQ(slurp(v.dir.path() / "DONE"), "changed text") << "the new content is put back";

  // A DONE file too large to read fails the verification and stays where the agent left it.
  const std::string big((1 << 20) + 1, 'x');
  // That is 1,048,577 bytes, one more than 1 MiB. The claim carries the same text, so a mismatch
  // cannot be the cause of the failure.
  std::ofstream(v.dir.path() / "DONE", std::ios::trunc) << big;
  testing::internal::CaptureStderr();
  EXPECT_EQ(v.verify({big, true}), (std::pair<bool, std::int32_t>{true, 1}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot read staged DONE"),
            std::string::npos);
  EXPECT_EQ(slurp(v.dir.path() / "DONE"), big);
}

TEST(VerifyClaim, FailuresAndTheTimeBound) {
  struct Case {
    std::string body, says;
  };
  // An approval followed by exit code 2 still fails, so the exit code outranks the verdict. A line
  // that is not JSON is no error of its own: the case ends with the same message as one with no
  // output.
  const std::vector<Case> cases = {
      {kApprove + "; exit 2", "verifier exited with code 2"},
      {"echo not json; echo '{\"type\":\"result\",\"result\":\"all good\"}'",
       "verifier returned no verdict"},
      {"true", "verifier returned no verdict"},
      // The later answer decides, even when it carries no verdict.
      {kApprove + "; echo '{\"type\":\"result\",\"result\":\"more\"}'",
       "verifier returned no verdict"},
  };
  for (const auto& c : cases) {
    Verifier v(c.body);
    // GoogleTest allows one stderr capture at a time, so each one must be collected before the
    // next begins.
    testing::internal::CaptureStderr();
    EXPECT_EQ(v.verify({"x", false}), (std::pair<bool, std::int32_t>{true, 1})) << c.body;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.says), std::string::npos) << c.body;
  }
  // The background sleep inherits the shell's output. Ending only the shell and then reading to
  // the end of that output would take 30 seconds, which the 10-second check below would catch.
  Verifier slow("sleep 30 & sleep 30");
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.verify({"x", false}, std::chrono::seconds(1)),
            (std::pair<bool, std::int32_t>{true, 1}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("verifier interrupted or timed out"),
            std::string::npos);
  Verifier broken(kApprove);
  broken.loop.verifier_argv.back() = "not a placeholder";
  testing::internal::CaptureStderr();
  EXPECT_EQ(broken.verify({"x", false}), (std::pair<bool, std::int32_t>{true, 1}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("missing verifier prompt"),
            std::string::npos);
  Verifier stopped(kApprove);
  // Set before the call: the result is 130 although this script would have approved the claim.
  stopped.interrupted = true;
  EXPECT_EQ(stopped.verify({"x", false}), (std::pair<bool, std::int32_t>{true, 130}));
}

}  // namespace
}  // namespace dorv::runner_loop_verification
