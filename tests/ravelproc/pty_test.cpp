/*
 * Drives a child process on a pseudo-terminal through its whole life: creation, start, reading,
 * writing, resizing, and the several ways to end it. The child is a helper program told by a list
 * of steps what to do, and the tests judge the terminal by the text it prints back. Output arrives
 * in chunks of no fixed size, so the two reading helpers gather it before anything is compared.
 * Most operations need a started process, and their errors before that point are checked as well.
 */
#include "ravelproc/pty.hpp"

#include <gtest/gtest.h>

#include "ravelproc/host.hpp"
#include "test_support/thread_names.hpp"
#include "test_util.hpp"

using namespace ravelproc;
using namespace std::chrono_literals;
using rptest::child;

namespace {

std::unique_ptr<NativePtyProcess> make(std::vector<std::string> steps, std::uint16_t rows = 24,
                                       std::uint16_t cols = 80) {
  auto p =
      NativePtyProcess::create(child(std::move(steps)), std::nullopt, std::nullopt, rows, cols);
  EXPECT_TRUE(p);
  return std::move(*p);
}

// Reads until the stream closes (or `limit` passes); returns everything read.
std::string read_all(NativePtyProcess& p, std::chrono::seconds limit = 10s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto c = p.read_chunk(0.1);
    // Three outcomes have to be kept apart: an error ends the loop, an empty optional only means
    // that nothing came within 0.1 seconds, and a string is output.
    if (!c) break;
    if (*c) out += **c;
  }
  return out;
}

// Reads until `needle` shows up.
bool read_until(NativePtyProcess& p, const std::string& needle, std::string* seen = nullptr) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    auto c = p.read_chunk(0.1);
    if (!c) break;
    if (*c) out += **c;
    // The search covers all the text so far, because a needle can be split between two chunks.
    if (out.find(needle) != std::string::npos) break;
  }
  if (seen) *seen = out;
  return out.find(needle) != std::string::npos;
}

}  // namespace

TEST(NativePtyProcess, EmptyCommandIsRefused) {
  auto p = NativePtyProcess::create({}, std::nullopt, std::nullopt, 24, 80);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "pseudo-terminal error: command cannot be empty");
}

TEST(NativePtyProcess, ChildSeesATerminalOfTheGivenSize) {
  auto p = make({"isatty", "winsize", "ids", "exit", "4"}, 30, 100);
  ASSERT_TRUE(p->start());
  auto pid = p->pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(p->start().error().message(), "pseudo-terminal process already started");
  std::string out = read_all(*p);
  EXPECT_NE(out.find("111\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("30x100\r\n"), std::string::npos) << out;
  auto me = std::to_string(*pid);
  // Equal process, group and session ids show that the child leads its own session, which a
  // process needs to take a controlling terminal.
  EXPECT_NE(out.find("pid=" + me + " pgid=" + me + " sid=" + me), std::string::npos) << out;
  EXPECT_EQ(p->wait(10.0).value_or(-1), 4);
  // Closed stream: the error, after every queued chunk.
  EXPECT_EQ(p->read_chunk(0.0).error().message(),
            "pseudo-terminal error: Pseudo-terminal stream is closed");
  EXPECT_TRUE(p->wait_for_reader_closed(0.0));
  EXPECT_GT(p->visible_output_bytes(), 0u);
  EXPECT_GT(p->control_output_bytes(), 0u);  // the carriage returns of ONLCR
}

TEST(NativePtyProcess, WritesTurnLineFeedsIntoEnter) {
  auto p = make({"read-line", "read-line"});
  EXPECT_EQ(p->write("x", false).error().message(),
            "pseudo-terminal I/O error: Pseudo-terminal process is not running");
  ASSERT_TRUE(p->start());
  ASSERT_TRUE(p->write("hello\n", true));
  std::string seen;
  EXPECT_TRUE(read_until(*p, "[hello]", &seen)) << seen;
  ASSERT_TRUE(p->write("a\r\n", false));
  EXPECT_TRUE(read_until(*p, "[a]", &seen)) << seen;
  // The refused write of "x" counts too: 1 byte for it, 6 for "hello\n" and 3 for "a\r\n". Only
  // the last two hold a newline, and only "hello\n" was flagged as a submit.
  EXPECT_EQ(p->bytes_written(), 1u + 6u + 3u);
  EXPECT_EQ(p->newline_writes(), 2u);
  EXPECT_EQ(p->submits(), 1u);
  EXPECT_EQ(p->wait(10.0).value_or(-1), 0);
}

TEST(NativePtyProcess, WaitTimesOutAndKillTreeRecordsTheCode) {
  auto p = make({"sleep", "30000"});
  EXPECT_EQ(p->kill_tree().error().message(), "pseudo-terminal process is not running");
  ASSERT_TRUE(p->start());
  // A zero timeout makes wait a plain poll that fails while the child runs. The read with zero
  // timeout succeeds instead, with no chunk.
  EXPECT_EQ(p->wait(0.0).error().message(), "pseudo-terminal timed out");
  EXPECT_EQ(p->read_chunk(0.0).value(), std::nullopt);
  ASSERT_TRUE(p->kill_tree());
  EXPECT_FALSE(p->pid());
  // A killed child is recorded with exit code 1, not with a code derived from the signal, and the
  // record outlasts the pid.
  EXPECT_EQ(p->wait(0.0).value_or(-1), 1);
  EXPECT_EQ(p->poll_exit_code().value(), 1);
  EXPECT_TRUE(p->kill_tree());  // already closed: success
  EXPECT_TRUE(p->close_impl());
}

TEST(NativePtyProcess, CloseEndsTheWholeSession) {
  auto p =
      make({"ignore-term", "grandchild", "30000", "setsid-grandchild", "30000", "sleep", "30000"});
  ASSERT_TRUE(p->start());
  std::string seen;
  ASSERT_TRUE(read_until(*p, "grandchild=", &seen));
  // Both grandchildren: one in the session's group, one that left it with setsid.
  while (std::count(seen.begin(), seen.end(), '=') < 2) {
    // The two announcements may come in separate chunks, so reading goes on until two equals signs
    // have been seen.
    auto c = p->read_chunk(5.0);
    ASSERT_TRUE(c && *c);
    seen += **c;
  }
  std::vector<pid_t> gcs;
  for (std::size_t pos = 0; (pos = seen.find("grandchild=", pos)) != std::string::npos;) {
    // 11 is the length of "grandchild=". The number parser then stops at the first character that
    // is not a digit.
    pos += 11;
    gcs.push_back(std::stoi(seen.substr(pos)));
  }
  ASSERT_EQ(gcs.size(), 2u);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->close_impl());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
  for (pid_t g : gcs) EXPECT_TRUE(rptest::eventually([&] { return !rptest::alive(g); })) << g;
  EXPECT_EQ(p->wait(0.0).value_or(-1), 1);
}

TEST(NativePtyProcess, ResizeReachesTheChild) {
  // The pause comes before the size is printed, which gives the resize below time to take effect
  // first.
  auto p = make({"sleep", "300", "winsize"});
  ASSERT_TRUE(p->start());
  ASSERT_TRUE(p->resize(50, 132));
  EXPECT_EQ(p->size(), (PtySize{50, 132}));
  std::string seen;
  EXPECT_TRUE(read_until(*p, "50x132", &seen)) << seen;
}

TEST(NativePtyProcess, DroppingARunningRecordReturnsAtOnceAndEndsTheChild) {
  pid_t pid;
  auto t0 = std::chrono::steady_clock::now();
  {
    auto p = make({"ignore-term", "sleep", "30000"});
    ASSERT_TRUE(p->start());
    pid = pid_t(*p->pid());
  }
  // The destructor must not wait for the child's own end, even though the child ignores the polite
  // termination request. Its death is polled for separately.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(rptest::eventually([&] { return !rptest::alive(pid); }));
}

TEST(NativePtyProcess, OwnerJoinsItsReader) {
  using dorv::test::threads_named;
  // Taken before anything starts, so the later checks compare with this count and not with zero.
  const std::size_t readers = threads_named("rv-pty-reader");
  {
    auto p = make({"ignore-term", "sleep", "30000"});
    ASSERT_TRUE(p->start());
    EXPECT_TRUE(rptest::eventually([&] { return threads_named("rv-pty-reader") == readers + 1; }));
  }
  // Dropped while the child runs: nothing of it is left running once the destructor returns.
  EXPECT_TRUE(dorv::test::threads_named_become("rv-pty-reader", readers));
  {
    auto p = make({"sleep", "30000"});
    ASSERT_TRUE(p->start());
    p->close_nonblocking();  // returns before the closing is done; the destructor waits for it
  }
  EXPECT_TRUE(dorv::test::threads_named_become("rv-pty-reader", readers));
  // A blocking close has joined the reader by the time it returns.
  auto p = make({"ignore-term", "sleep", "30000"});
  ASSERT_TRUE(p->start());
  ASSERT_TRUE(p->close_impl());
  EXPECT_TRUE(dorv::test::threads_named_become("rv-pty-reader", readers));
}

TEST(NativePtyProcess, EnvironmentAndWorkingDirectory) {
  rptest::TempDir dir;
  auto p = NativePtyProcess::create(child({"env-count", "cwd"}), dir.path().string(),
                                    std::vector<std::pair<std::string, std::string>>{{"A", "1"}},
                                    24, 80);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->start());
  std::string out = read_all(**p);
  // A count of 1 shows that the given list replaces the inherited environment. The path is made
  // canonical because the child reports its directory with symbolic links resolved.
  EXPECT_NE(out.find("1\r\n" + std::filesystem::canonical(dir.path()).string()), std::string::npos)
      << out;
}

TEST(NativePtyProcess, SpawnFailureIsReported) {
  // Creation does not look for the program, so a missing one shows only at start.
  auto p = NativePtyProcess::create({"/nonexistent/agent"}, std::nullopt, std::nullopt, 24, 80);
  ASSERT_TRUE(p);
  auto r = (*p)->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PtyError::Kind::SpawnFailed);
  EXPECT_EQ(r.error().message().rfind("pseudo-terminal spawn failed: ", 0), 0u);
  EXPECT_FALSE((*p)->pid());
}

TEST(PtyPure, CountControlBytes) {
  // A sequence opened by ESC and a bracket counts whole, so "\x1b[31m" gives 5, and an unfinished
  // "\x1b[12" gives 4. Of "\x1bOA" only the ESC counts. Carriage return, backspace and DEL count
  // one each, while line feed and tab count nothing.
  struct Case {
    std::string chunk;
    std::uint64_t control;
  } cases[] = {{"a\x1b[31mb", 5}, {"\x1b[12", 4},  {"\r\n", 1}, {"\x1b", 1},
               {"\x1bOA", 1},     {"\b\x7f\t", 2}, {"plain", 0}};
  for (const auto& c : cases) EXPECT_EQ(pty::count_control_bytes(c.chunk), c.control) << c.chunk;
}

TEST(PtyPure, NewlineTranslation) {
  // A lone line feed becomes a carriage return, the byte the Enter key sends. An existing "\r\n"
  // stays whole, so one line end does not turn into two.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ls\n", "ls\r"}, {"ls\r\n", "ls\r\n"}, {"\n\n", "\r\r"}, {"a\rb", "a\rb"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(host::translate_newlines_for_console(c.in), c.out);
}

TEST(NativePtyProcess, CtrlCReachesTheSessionAsAnInterrupt) {
  auto p = make({"print", "ready\\n", "sleep", "30000"});
  ASSERT_TRUE(p->start());
  // Waiting for the text makes sure the child is up before the interrupt is typed.
  ASSERT_TRUE(read_until(*p, "ready"));
  ASSERT_TRUE(p->write("\x03", false));
  // The terminal turns byte 3 into SIGINT, and a death by signal is reported as 128 plus its
  // number: 128 + 2 = 130.
  EXPECT_EQ(p->wait(10.0).value_or(-1), 130);
}
