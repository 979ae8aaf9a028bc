/*
 * Tests NativeProcess from start to destruction by running a helper child whose arguments are a
 * list of steps, such as print, sleep or exit. Most tests build a config with captured(), start
 * the process, wait, and then compare exit code and captured output. Output can be read in several
 * ways: per-stream line queues, a combined queue, and capture histories, each with its own
 * contents. The lifecycle tests cover what kill, close, interrupt and destruction do to the child
 * and its descendants. Shell commands replace the helper where a test needs real shell behaviour.
 */
#include "ravelproc/native_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "test_util.hpp"

using namespace ravelproc;
using namespace std::chrono_literals;
using rptest::child;

namespace {

// Unless a test asks for apart, the child's stderr is merged into stdout.
ProcessConfig captured(std::vector<std::string> steps, bool apart = false) {
  auto c = ProcessConfig::captured(child(std::move(steps)));
  c.stderr_apart = apart;
  return c;
}

// Waits before reading so that the output is complete. The -1 stands for a timeout or failure, as
// it cannot be an exit code.
std::vector<std::string> run_lines(std::vector<std::string> steps, std::string* bytes = nullptr) {
  NativeProcess p(captured(std::move(steps)));
  EXPECT_TRUE(p.start());
  EXPECT_EQ(p.wait(5s).value_or(-1), 0);
  if (bytes) *bytes = p.take_stream_bytes(StreamKind::Stdout);
  return p.captured_stdout();
}

}  // namespace

TEST(NativeProcessCapture, SplitsLinesAsTheChildWroteThem) {
  // The doubled backslashes send escapes such as \r as text, and the child turns them into bytes.
  // A line feed ends a line and takes a carriage return right before it along, empty lines are
  // left out, and a final line needs no line feed. So \r\nz\r\n gives just z, while the lone \r in
  // x\ry stays.
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> lines;
  } cases[] = {
      {{"print", "a\\r\\nb"}, {"a", "b"}},
      {{"print", "\\n\\n\\n"}, {}},
      {{"print", "x\\ry\\n"}, {"x\ry"}},
      {{"print", "\\r\\nz\\r\\n"}, {"z"}},
      // A carriage return at the end of one read and the line feed at the start of the next.
      {{"print", "a\\r", "sleep", "60", "print", "\\nb"}, {"a", "b"}},
      {{"print", "no newline"}, {"no newline"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_lines(c.steps), c.lines) << c.steps[1];
  }
  std::string bytes;
  run_lines({"print", "a\\r\\nb"}, &bytes);
  // The raw bytes keep the carriage return, and no line feed is added at the end.
  EXPECT_EQ(bytes, "a\r\nb");
}

TEST(NativeProcessCapture, StderrMixedIntoStdoutWhenNotApart) {
  NativeProcess p(captured({"eprint", "err\\n"}));
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.wait(5s).value_or(-1), 0);
  EXPECT_EQ(p.captured_stdout(), std::vector<std::string>{"err"});
  EXPECT_TRUE(p.captured_stderr().empty());
  auto comb = p.drain_combined_lines();
  ASSERT_EQ(comb.size(), 1u);
  EXPECT_EQ(comb[0].second, StreamKind::Stdout);
  // With no separate stderr there is nothing to wait for, so the answer is Closed and not Timeout.
  EXPECT_EQ(p.read_line_timeout(StreamKind::Stderr, 0ns).kind, ReadOutcome::Kind::Closed);
}

TEST(NativeProcessCapture, StdoutClosesWhileStderrStillRuns) {
  auto cfg = ProcessConfig::captured({});
  // The shell closes its own stdout and then lives on for a second, so one stream ends well before
  // the process does.
  cfg.command = ProcessCommand::shell("printf 'o\\n'; exec 1>&-; sleep 1; printf 'e\\n' >&2");
  cfg.stderr_apart = true;
  NativeProcess p(cfg);
  ASSERT_TRUE(p.start());
  auto first = p.read_line_timeout(StreamKind::Stdout, 5s);
  ASSERT_TRUE(first.is_line());
  EXPECT_EQ(first.line, "o");
  EXPECT_EQ(p.read_line_timeout(StreamKind::Stdout, 5s).kind, ReadOutcome::Kind::Closed);
  EXPECT_FALSE(p.returncode().has_value());
  auto e = p.read_line_timeout(StreamKind::Stderr, 5s);
  EXPECT_EQ(e.line, "e");
  // The combined queue is separate from the per-stream queues: lines already read there come out
  // again, in order of arrival. It closes once both streams have ended.
  EXPECT_EQ(p.read_combined(5s).line, "o");
  EXPECT_EQ(p.read_combined(5s).line, "e");
  EXPECT_EQ(p.read_combined(5s).kind, ReadOutcome::Kind::Closed);
}

TEST(NativeProcessCapture, TimeoutsAndEndOfStream) {
  NativeProcess p(captured({"sleep", "300", "print", "late\\n"}));
  ASSERT_TRUE(p.start());
  // The child is silent for its first 300 ms, so a zero wait finds an open but empty stream.
  EXPECT_EQ(p.read_line_timeout(StreamKind::Stdout, 0ns).kind, ReadOutcome::Kind::Timeout);
  EXPECT_EQ(p.read_combined(0ns).kind, ReadOutcome::Kind::Timeout);
  ASSERT_EQ(p.wait(5s).value_or(-1), 0);
  // Queued lines come out before Closed.
  EXPECT_EQ(p.read_line_timeout(StreamKind::Stdout, 0ns).line, "late");
  EXPECT_EQ(p.read_line_timeout(StreamKind::Stdout, 0ns).kind, ReadOutcome::Kind::Closed);
}

TEST(NativeProcessCapture, ClearStreamCaptureKeepsCombinedHistory) {
  NativeProcess p(captured({"print", "one\\ntwo\\n"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait(5s));
  // The length counts the text without line feeds: one and two make 3 + 3 = 6, although the child
  // wrote 8 bytes.
  EXPECT_EQ(p.captured_stream_len(StreamKind::Stdout), 6u);
  EXPECT_EQ(p.clear_stream_capture(StreamKind::Stdout), 6u);
  EXPECT_TRUE(p.captured_stdout().empty());
  // The combined history has its own copy of both lines and is not touched by clearing one stream.
  EXPECT_EQ(p.captured_output().size(), 2u);
  EXPECT_EQ(p.take_stream_bytes(StreamKind::Stdout), "");
  // The line queues are left alone.
  EXPECT_EQ(p.drain_stream_lines(StreamKind::Stdout), (std::vector<std::string>{"one", "two"}));
}

TEST(NativeProcessCapture, CaptureLimitKeepsTheNewestAndCountsTheDropped) {
  auto cfg = captured({"lines", "500"});
  cfg.capture_limit = 1000;
  NativeProcess p(cfg);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait(5s));
  auto lines = p.captured_stdout();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "line 499");
  EXPECT_LE(p.captured_stream_len(StreamKind::Stdout), 1000u);
  EXPECT_GT(p.captured_dropped_bytes(StreamKind::Stdout), 0u);
  EXPECT_LE(p.drain_combined_lines().size(), 1000u / 8);
}

TEST(NativeProcessCapture, DeadlineInThePastForcesTheEnd) {
  NativeProcess p(captured({"sleep", "2000"}));
  ASSERT_TRUE(p.start());
  // The child is still asleep, so completion is reported as false and the capture is closed by
  // force. Without that, the unlimited read below would wait for the child.
  EXPECT_FALSE(p.wait_for_capture_completion_with_deadline(std::chrono::steady_clock::now() - 1s));
  EXPECT_EQ(p.read_combined(std::nullopt).kind, ReadOutcome::Kind::Closed);
  ASSERT_TRUE(p.kill());
}

TEST(NativeProcessCapture, CaptureOffIsClosedAtOnce) {
  auto cfg = ProcessConfig::captured(child({"exit", "0"}));
  cfg.capture = false;
  cfg.stdin_mode = StdinMode::Null;
  NativeProcess p(cfg);
  // The process was never started and the read has no time limit, so a stream that was not closed
  // from the outset would block here.
  EXPECT_EQ(p.read_line_timeout(StreamKind::Stdout, std::nullopt).kind, ReadOutcome::Kind::Closed);
  EXPECT_EQ(p.read_combined(std::nullopt).kind, ReadOutcome::Kind::Closed);
  EXPECT_TRUE(p.wait_for_capture_completion_with_deadline(std::chrono::steady_clock::now()));
}

TEST(NativeProcessCapture, GrandchildHoldingStdoutIsCutOffAtTheDrainDeadline) {
  // The descendant keeps the write end of the pipe open for 20 s, so end of file does not come
  // when the direct child exits. This setting bounds how long the capture goes on waiting for it.
  rptest::ScopedEnv drain("RAVELPROC_KILL_DRAIN_TIMEOUT_MS", "300");
  NativeProcess p(captured({"print", "before\\n", "hold-stdout", "20000"}));
  ASSERT_TRUE(p.start());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(p.wait(10s).value_or(-1), 0);
  EXPECT_EQ(p.read_combined(std::nullopt).line, "before");
  EXPECT_EQ(p.read_combined(std::nullopt).kind, ReadOutcome::Kind::Closed);
  // Bounded by the drain, not by the grandchild's 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(NativeProcessStdin, WritesReachTheChild) {
  auto cfg = captured({"echo-stdin"});
  cfg.stdin_mode = StdinMode::Piped;
  NativeProcess p(cfg);
  EXPECT_EQ(p.write_stdin("x").error().kind, ProcessError::Kind::NotRunning);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.write_stdin("hello\n"));
  // The answer arrives while stdin is still open, so the write must have reached the child without
  // waiting for the close.
  EXPECT_EQ(p.read_line_timeout(StreamKind::Stdout, 5s).line, "hello");
  // This text has no line feed, so it becomes a line when the stream ends.
  ASSERT_TRUE(p.write_stdin_and_close("world"));
  EXPECT_EQ(p.wait(5s).value_or(-1), 0);
  EXPECT_EQ(p.read_line_timeout(StreamKind::Stdout, 5s).line, "world");
  // After the close a write is an error, but closing once more succeeds.
  EXPECT_EQ(p.write_stdin("more").error().kind, ProcessError::Kind::StdinUnavailable);
  EXPECT_TRUE(p.close_stdin());
}

TEST(NativeProcessStdin, EmptyInputOnlyClosesAndNullHasNoPipe) {
  auto cfg = captured({"echo-stdin", "print", "eof\\n"});
  cfg.stdin_mode = StdinMode::Piped;
  NativeProcess p(cfg);
  ASSERT_TRUE(p.start());
  // The echo step runs until end of file, so the next step can print only if the pipe was really
  // closed.
  ASSERT_TRUE(p.write_stdin_and_close(""));
  EXPECT_EQ(p.read_line_timeout(StreamKind::Stdout, 5s).line, "eof");

  NativeProcess q(captured({"exit", "0"}));
  ASSERT_TRUE(q.start());
  EXPECT_EQ(q.write_stdin("x").error().kind, ProcessError::Kind::StdinUnavailable);
}

TEST(NativeProcessStdin, WriteToAChildThatClosedItsInputFailsWithoutKillingUs) {
  auto cfg = captured({"close-stdin", "sleep", "2000"});
  cfg.stdin_mode = StdinMode::Piped;
  NativeProcess p(cfg);
  ASSERT_TRUE(p.start());
  ProcResult<void> r;
  // Early writes may still succeed before the child has closed its end. 70000 bytes exceed the
  // usual Linux pipe buffer of 65536, so a write cannot simply vanish into it.
  ASSERT_TRUE(rptest::eventually([&] {
    r = p.write_stdin(std::string(70000, 'x'));
    return !r.has_value();
  }));
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Io);
  // Getting EPIPE as an error value means that SIGPIPE did not end the test process.
  EXPECT_EQ(r.error().os.code, EPIPE);
  ASSERT_TRUE(p.kill());
}

TEST(NativeProcessLifecycle, OperationsBeforeStart) {
  NativeProcess p(captured({"exit", "0"}));
  EXPECT_EQ(p.wait(1s).error().kind, ProcessError::Kind::NotRunning);
  EXPECT_EQ(p.kill().error().kind, ProcessError::Kind::NotRunning);
  EXPECT_TRUE(p.close());
  // poll succeeds with an empty value when there is no exit code yet, which differs from an error.
  EXPECT_EQ(p.poll().value(), std::nullopt);
  EXPECT_FALSE(p.pid());
  ASSERT_TRUE(p.start());
  EXPECT_TRUE(p.pid());
  // A second start is refused and leaves the running child alone, as the wait below still gets its
  // exit code.
  EXPECT_EQ(p.start().error().kind, ProcessError::Kind::AlreadyStarted);
  EXPECT_EQ(p.wait(5s).value_or(-1), 0);
}

TEST(NativeProcessLifecycle, ExitCodes) {
  // A child ended by a signal reports 128 plus the signal number, as shells do: 143 for 15 and 137
  // for 9.
  struct Case {
    std::vector<std::string> steps;
    int code;
  } cases[] = {{{"exit", "0"}, 0},
               {{"exit", "3"}, 3},
               {{"exit", "255"}, 255},
               {{"raise", "15"}, 128 + 15},
               {{"raise", "9"}, 128 + 9}};
  for (const auto& c : cases) {
    NativeProcess p(captured(c.steps));
    ASSERT_TRUE(p.start());
    EXPECT_EQ(p.wait(std::nullopt).value_or(-1), c.code) << c.steps[1];
    EXPECT_EQ(p.returncode(), c.code);
    EXPECT_EQ(p.poll().value(), c.code);
  }
}

TEST(NativeProcessLifecycle, ExitIsRecordedWithoutAnyPoll) {
  NativeProcess p(captured({"exit", "7"}));
  ASSERT_TRUE(p.start());
  // Neither wait nor poll is called, so the exit has to be recorded in the background.
  EXPECT_TRUE(rptest::eventually([&] { return p.returncode().has_value(); }));
  EXPECT_EQ(p.returncode(), 7);
}

TEST(NativeProcessLifecycle, WaitTimeoutsAndKill) {
  NativeProcess p(captured({"sleep", "20000"}));
  ASSERT_TRUE(p.start());
  EXPECT_EQ(p.wait(0ns).error().kind, ProcessError::Kind::Timeout);
  EXPECT_EQ(p.wait(30ms).error().kind, ProcessError::Kind::Timeout);
  EXPECT_EQ(p.wait(120ms).error().kind, ProcessError::Kind::Timeout);
  // This wait has no limit, so kill must wake it from the other thread. A child ended through
  // kill() reports 1, not 137 as for a signal it raised itself.
  std::thread waiter([&] { EXPECT_EQ(p.wait(std::nullopt).value_or(-1), 1); });
  // Gives the waiter time to block first, which is the case worth testing.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.kill());
  waiter.join();
  EXPECT_EQ(p.wait(0ns).value_or(-1), 1);
  // Killing an exited child succeeds and changes nothing.
  EXPECT_TRUE(p.kill());
  EXPECT_TRUE(p.close());
}

TEST(NativeProcessLifecycle, CloseKillsARunningChild) {
  NativeProcess p(captured({"sleep", "20000"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.close());
  // The code is there as soon as close returns, and is the same 1 that kill() gives.
  EXPECT_EQ(p.returncode(), 1);
}

TEST(NativeProcessLifecycle, DroppingTheObjectEndsTheTreeOnlyAfterTheChildExits) {
  pid_t gc = 0;
  pid_t direct = 0;
  {
    NativeProcess p(captured({"grandchild", "30000", "sleep", "30000"}));
    ASSERT_TRUE(p.start());
    direct = pid_t(*p.pid());
    // The child prints its descendant's pid after an equals sign. Reading that line also proves
    // that the descendant exists before the kill.
    auto line = p.read_line_timeout(StreamKind::Stdout, 5s);
    ASSERT_TRUE(line.is_line());
    gc = std::stoi(line.line.substr(line.line.find('=') + 1));
    ASSERT_TRUE(p.kill());
    EXPECT_EQ(p.returncode(), 1);
    // Killing the child alone leaves its descendants to the job.
    EXPECT_TRUE(rptest::alive(gc));
  }
  // The object is gone now. Its child had already exited, so destruction ended what was left of
  // the tree.
  EXPECT_TRUE(rptest::eventually([&] { return !rptest::alive(gc); }));
  EXPECT_FALSE(rptest::alive(direct));
}

TEST(NativeProcessLifecycle, DroppedRunningChildKeepsRunning) {
  pid_t pid = 0;
  {
    NativeProcess p(captured({"sleep", "400"}));
    ASSERT_TRUE(p.start());
    pid = pid_t(*p.pid());
  }
  // Unlike above, the child was still running when the object went away, and then it is left to
  // finish.
  EXPECT_TRUE(rptest::alive(pid));
  // The actor reaps it once it exits on its own.
  EXPECT_TRUE(rptest::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST(NativeProcessStart, EnvironmentCwdAndShell) {
  // A given list replaces the child's whole environment, so one entry means a count of 1. No list
  // at all means that the environment is inherited.
  auto env_count = [](std::optional<std::vector<std::pair<std::string, std::string>>> env) {
    auto cfg = captured({"env-count", "env", "RV_ONLY"});
    cfg.env = std::move(env);
    NativeProcess p(cfg);
    EXPECT_TRUE(p.start());
    EXPECT_TRUE(p.wait(5s));
    return p.captured_stdout();
  };
  EXPECT_EQ(env_count(std::vector<std::pair<std::string, std::string>>{}),
            (std::vector<std::string>{"0", "<unset>"}));
  EXPECT_EQ(env_count(std::vector<std::pair<std::string, std::string>>{{"RV_ONLY", "v"}}),
            (std::vector<std::string>{"1", "v"}));
  auto inherited = env_count(std::nullopt);
  EXPECT_NE(inherited[0], "0");

  rptest::TempDir dir;
  auto cfg = captured({"cwd"});
  cfg.cwd = dir.path().string();
  NativeProcess c(cfg);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait(5s));
  // The child reports its directory with symbolic links resolved, so the expected path needs the
  // same treatment.
  EXPECT_EQ(c.captured_stdout(),
            std::vector<std::string>{std::filesystem::canonical(dir.path()).string()});

  auto sh = ProcessConfig::captured({});
  // The text goes to a shell, which handles the quotes: "a b" stays one argument, and the double
  // quotes inside single quotes survive.
  sh.command = ProcessCommand::shell("printf '%s|%s\\n' \"a b\" 'c \"d\"'");
  NativeProcess s(sh);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.wait(5s));
  EXPECT_EQ(s.captured_stdout(), std::vector<std::string>{"a b|c \"d\""});
}

TEST(NativeProcessStart, FailuresLeaveTheObjectUnstarted) {
  NativeProcess missing(ProcessConfig::captured({"/nonexistent/program"}));
  auto r = missing.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Spawn);
  // A program that cannot be executed makes start itself fail with the system's error code, not a
  // child that starts and then exits.
  EXPECT_EQ(r.error().os.code, ENOENT);
  EXPECT_NE(r.error().message().find("failed to spawn process: "), std::string::npos);
  EXPECT_FALSE(missing.pid());

  NativeProcess empty(ProcessConfig::captured({}));
  EXPECT_EQ(empty.start().error().kind, ProcessError::Kind::Spawn);

  // A name without a slash is searched for, so sh runs without its full path.
  NativeProcess bare(ProcessConfig::captured({"sh", "-c", "echo found"}));
  ASSERT_TRUE(bare.start());
  ASSERT_TRUE(bare.wait(5s));
  EXPECT_EQ(bare.captured_stdout(), std::vector<std::string>{"found"});
}

TEST(NativeProcessStart, PidLogAppendsOneLinePerChild) {
  rptest::TempDir dir;
  auto log = dir.path() / "pids.log";
  rptest::ScopedEnv env("RAVELPROC_CHILD_PID_LOG_PATH", log.string());
  std::vector<std::uint32_t> pids;
  // Each round uses a new object, so the second start has to append to the log and not overwrite
  // it.
  for (int i = 0; i < 2; ++i) {
    NativeProcess p(captured({"exit", "0"}));
    ASSERT_TRUE(p.start());
    pids.push_back(*p.pid());
    ASSERT_TRUE(p.wait(5s));
  }
  std::ifstream in(log);
  std::string a, b;
  in >> a >> b;
  EXPECT_EQ(a, std::to_string(pids[0]));
  EXPECT_EQ(b, std::to_string(pids[1]));
}

TEST(NativeProcessStart, UnwritablePidLogFailsTheStart) {
  rptest::ScopedEnv env("RAVELPROC_CHILD_PID_LOG_PATH", "/nonexistent-dir/pids.log");
  NativeProcess p(captured({"sleep", "10000"}));
  auto r = p.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Spawn);
  // The log cannot be opened, so the object must look as if it had never been started.
  EXPECT_FALSE(p.pid());
}

TEST(NativeProcessStart, ChildLeadsItsOwnProcessGroup) {
  NativeProcess p(captured({"ids"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait(5s));
  auto line = p.captured_stdout().at(0);
  auto pid = std::to_string(*p.pid());
  // The group id equals the child's pid, which is what lets interrupt() reach the child and its
  // descendants together.
  EXPECT_NE(line.find("pid=" + pid + " pgid=" + pid), std::string::npos) << line;
}

TEST(NativeProcessPure, PriorityClassesAndCreationFlags) {
  struct Case {
    std::optional<int> nice;
    std::uint32_t cls;
  } cases[] = {{15, 0x40}, {1, 0x4000}, {0, 0}, {-1, 0x8000}, {-14, 0x8000}, {-15, 0x80}, {{}, 0}};
  for (auto c : cases) EXPECT_EQ(priority_class_for_nice(c.nice), c.cls);
  EXPECT_EQ(effective_creation_flags(std::nullopt, true, std::nullopt, true), 0x200u);
  // Without explicit flags the default is kCreateNoWindow. The explicit 0x10 below is returned
  // without that default added.
  EXPECT_EQ(effective_creation_flags(std::nullopt, false, std::nullopt, false), kCreateNoWindow);
  EXPECT_EQ(effective_creation_flags(0x10u, false, std::nullopt, false), 0x10u);
}

TEST(NativeProcessPure, StandardCommandLineQuoting) {
  EXPECT_EQ(standard_command_line({"git", "status"}), "\"git\" status");
  // The program name is quoted even when it has no spaces, other words only when needed. A
  // backslash before the closing quote is doubled, since it would otherwise escape that quote.
  EXPECT_EQ(standard_command_line({"p", "", "a b", "say \"hi\"", "C:\\dir with\\"}),
            "\"p\" \"\" \"a b\" \"say \\\"hi\\\"\" \"C:\\dir with\\\\\"");
  // A quotation mark without white space still has to survive the child's argument splitting.
  EXPECT_EQ(standard_command_line({"p", "a\"b", "x\\\"y"}), "\"p\" \"a\\\"b\" \"x\\\\\\\"y\"");
}

TEST(NativeProcessError, Messages) {
  EXPECT_EQ(ProcessError::of(ProcessError::Kind::Timeout).message(), "process timed out");
  EXPECT_EQ(ProcessError::of(ProcessError::Kind::StdinUnavailable).message(),
            "process stdin is not available");
  // The third field is the limit, which appears in the message.
  ProcessError lim{ProcessError::Kind::OutputLimitExceeded, {}, 4096};
  EXPECT_EQ(lim.message(), "captured process output exceeded the 4096-byte limit");
  EXPECT_STREQ(lim.debug_name(), "OutputLimitExceeded");
}

TEST(NativeProcessStart, MemoryLimitAndNiceReachTheChild) {
  auto big = captured({"alloc", "256", "exit", "0"});
  big.memory_limit = 64ull << 20;
  NativeProcess p(big);
  ASSERT_TRUE(p.start());
  // The allocation fails under the limit of 64 << 20 = 67108864 bytes, and the child ends with 3
  // before its exit 0 step is reached.
  EXPECT_EQ(p.wait(10s).value_or(-1), 3);
  auto small = captured({"alloc", "1", "exit", "0"});
  // A small allocation under a larger limit succeeds, so it is the size and not the presence of a
  // limit that stopped the first child.
  small.memory_limit = 256ull << 20;
  NativeProcess q(small);
  ASSERT_TRUE(q.start());
  EXPECT_EQ(q.wait(10s).value_or(-1), 0);
  auto nice = captured({"nice"});
  nice.nice = 15;
  NativeProcess n(nice);
  ASSERT_TRUE(n.start());
  ASSERT_TRUE(n.wait(5s));
  EXPECT_EQ(n.captured_stdout(), std::vector<std::string>{"nice=15"});
}

TEST(NativeProcessCapture, ZeroDrainTimeoutCancelsPendingReadsAtOnce) {
  rptest::ScopedEnv drain("RAVELPROC_KILL_DRAIN_TIMEOUT_MS", "0");
  NativeProcess p(captured({"print", "x\\n", "hold-stdout", "20000"}));
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.wait(10s).value_or(-1), 0);
  // Even with no drain time, a line written before the exit is still delivered.
  EXPECT_EQ(p.read_combined(std::nullopt).line, "x");
  EXPECT_EQ(p.read_combined(5s).kind, ReadOutcome::Kind::Closed);
}

TEST(ActorRuntime, WorkerCountAndThreadNames) {
  struct Case {
    // The worker count follows the number of processors but stays between 2 and 4. Zero has to
    // work too, as hardware_concurrency returns it when the number is unknown.
    unsigned cpus, workers;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {16, 4}};
  for (auto c : cases) EXPECT_EQ(detail::actor_worker_count(c.cpus), c.workers) << c.cpus;
  NativeProcess p(captured({"exit", "0"}));
  ASSERT_TRUE(p.start());  // the runtime exists from the first start on
  ASSERT_TRUE(p.wait(5s));
  unsigned named = 0;
  // Linux lists each thread of the process here, with its name in comm. Such names hold at most 15
  // characters, exactly the length of ravelproc-actor.
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "ravelproc-actor";
  }
  EXPECT_EQ(named, detail::actor_worker_count(std::thread::hardware_concurrency()));
}

TEST(NativeProcessLifecycle, InterruptReachesTheWholeGroup) {
  NativeProcess p(captured({"grandchild", "30000", "sleep", "30000"}));
  EXPECT_EQ(p.interrupt().error().kind, ProcessError::Kind::NotRunning);
  ASSERT_TRUE(p.start());
  auto line = p.read_line_timeout(StreamKind::Stdout, 5s);
  ASSERT_TRUE(line.is_line());
  pid_t gc = std::stoi(line.line.substr(line.line.find('=') + 1));
  ASSERT_TRUE(p.interrupt());
  // The child dies from the signal itself, so the code is 128 + 2 = 130 and not the 1 of a kill().
  EXPECT_EQ(p.wait(10s).value_or(-1), 128 + SIGINT);
  // The object still exists, so the descendant was ended by the interrupt and not by the clean-up
  // at destruction.
  EXPECT_TRUE(rptest::eventually([&] { return !rptest::alive(gc); }));
  EXPECT_TRUE(p.interrupt());  // after the exit: nothing to do
}
