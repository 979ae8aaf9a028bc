/*
 * Runs small Unix programs through the captured-child calls and checks their output, exit codes
 * and error texts. A child is spawned, its lines are read until the reader reports Closed, and
 * then a wait gives the exit code; kill ends a child that runs too long. One call does the
 * spawning, reading and waiting together under a time limit. The last test checks the command line
 * built for Windows batch scripts, as text, without starting anything.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "runner/platform/windows/subprocess.hpp"

namespace sp = dorv::platform::windows::subprocess;
using namespace std::chrono_literals;

TEST(CapturedChild, LinesInOrderThenClosedAndTheExitCode) {
  auto child = sp::spawn_captured({"/bin/sh", "-c", "echo one; echo two >&2; printf tail; exit 3"},
                                  std::nullopt, std::nullopt, true);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string all;
  while (true) {
    auto r = sp::recv_captured_line(**child, 5s);
    // Leaves the test when nothing comes within 5 s, so a reader that stays silent cannot keep the
    // loop going.
    ASSERT_NE(r.kind, sp::LineRead::Kind::TimedOut);
    if (r.kind == sp::LineRead::Kind::Closed) break;
    all += r.line;
  }
  EXPECT_NE(all.find("one\n"), std::string::npos);
  EXPECT_NE(all.find("two\n"), std::string::npos);
  EXPECT_NE(all.find("tail"), std::string::npos) << "a last line without a line feed counts";
  EXPECT_EQ(sp::wait_captured_timeout(**child, 5s), 3);
  // The exit code stays readable after the first wait has returned it.
  auto again = sp::try_wait_captured(**child);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::optional<std::int32_t>(3));
  EXPECT_TRUE(sp::kill_captured(**child).has_value()) << "killing an ended child does nothing";
}

TEST(CapturedChild, ErrorsAndTimeouts) {
  auto empty = sp::spawn_captured({}, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty subprocess argv");

  auto sleeper = sp::spawn_captured({"/bin/sleep", "30"}, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_EQ(sp::recv_captured_line(**sleeper, 0ms).kind, sp::LineRead::Kind::TimedOut);
  // A wait that runs out of time leaves the handle usable for the kill and the second wait below.
  auto waited = sp::wait_captured_timeout(**sleeper, 50ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "timed out waiting for child");
  ASSERT_TRUE(sp::kill_captured(**sleeper).has_value());
  EXPECT_TRUE(sp::wait_captured_timeout(**sleeper, 5s).has_value());
  // A deadline too far to add waits without limit instead of overflowing.
  auto quick = sp::spawn_captured({"/bin/true"}, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(sp::wait_captured_timeout(**quick, std::chrono::steady_clock::duration::max()), 0);
}

TEST(CapturedChild, GivenEnvironmentIsTheWholeEnvironment) {
  auto child = sp::spawn_captured({"/usr/bin/env"}, std::nullopt, sp::Env{{"ONLY", "this"}}, true);
  ASSERT_TRUE(child.has_value());
  std::string all;
  for (auto r = sp::recv_captured_line(**child, 5s); r.kind == sp::LineRead::Kind::Line;
       r = sp::recv_captured_line(**child, 5s))
    all += r.line;
  EXPECT_EQ(all, "ONLY=this\n");
  // Names match without regard to case: lower-case path has to remove PATH.
  for (const auto& [k, v] : sp::env_without({"path"})) EXPECT_NE(k, "PATH");
}

TEST(CapturedRun, OutcomesAndMessages) {
  auto ok = sp::run_captured_with_timeout({"/bin/sh", "-c", "printf 'a\\nb'; exit 0"}, 10s);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->output, "a\nb");
  auto silent = sp::run_captured_with_timeout({"/bin/true"}, 10s);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->output, "");
  // The message cuts the limit to whole seconds, so 2.5 s reads as 2s.
  auto slow = sp::run_captured_with_timeout({"/bin/sleep", "30"}, 2.5s);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "timed out after 2s");
  auto missing = sp::run_captured_with_timeout({"/nonexistent/tool"}, 2s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to start command: "))
      << missing.error().message();
}

TEST(BatchCommandLines, QuotingForTheInterpreter) {
  EXPECT_TRUE(sp::is_batch_script("C:\\tools\\npm.CMD"));
  EXPECT_TRUE(sp::is_batch_script("x.Bat"));
  EXPECT_FALSE(sp::is_batch_script("x.cmdx"));
  EXPECT_FALSE(sp::is_batch_script("dir.cmd/tool"));
  // Each argument gets its own quotes; a percent sign or quote inside is doubled, so 50% becomes
  // 50%% within them.
  EXPECT_EQ(sp::batch_command_line({"C:\\tools\\npm.cmd", "install", "50%", "say \"hi\""}),
            "chcp 65001 > nul & \"C:\\tools\\npm.cmd\" \"install\" \"50%%\" \"say \"\"hi\"\"\"");
}
