// The attach client against a scripted worker on a loopback port: the handshake and its retries,
// the mirrored output, the raw input path on a real pseudo-terminal, and the interrupt endings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/base64.hpp"
#include "daemon/attach/attach.hpp"
#include "runner/session/ctrl_c_recorder.hpp"
#include "test_support/fake_worker.hpp"
#include "test_support/temp_dir.hpp"

namespace attach = dorv::daemon::attach;
namespace wire = dorv::daemon::wire;
namespace client = dorv::daemon::client;
using dorv::test::FakeWorker;
using dorv::test::FakeWorkerConn;
using namespace std::chrono_literals;

namespace {

// Standard error of the code under test, captured in a file for the scope.
class StderrCapture {
 public:
  // Text still buffered belongs to the old target, so it is flushed before descriptor 2 is
  // switched. The duplicate keeps the old target open for the way back. The switch is made at
  // descriptor level and so also catches output that does not go through stdio.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so what is written later goes to the real standard error. A
  // test calls it once the code under test has returned; a second call reads the same file again.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    // Both text() and the destructor come here. The -1 set at the end makes the second visit do
    // nothing, which keeps a closed descriptor number from being used again.
    if (saved_ < 0) return;
    // Buffered text must reach the file while descriptor 2 still points to it.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // The path below is built from this folder, so the order of the two members matters.
  dorv::test::TempDir dir_{"dorv-stderr"};
  std::string path_ = (dir_.path() / "err").string();
  int saved_ = -1;
};

// Collects what the client would show on the terminal. The lock lets output be appended on one
// thread while another reads it.
struct Screen {
  std::mutex mu;
  std::string bytes;
  // The returned function keeps a pointer to this object, so the Screen must outlive the console
  // that holds it.
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view b) {
      std::lock_guard lk(mu);
      bytes.append(b);
    };
  }
  std::string text() {
    std::lock_guard lk(mu);
    return bytes;
  }
};

wire::SessionSnapshot session_on(std::uint16_t port, wire::SessionKind kind, bool detachable) {
  wire::SessionSnapshot s;
  s.id = "sess-1-1";
  s.kind = kind;
  s.detachable = detachable;
  s.worker_port = port;
  // The test's own process stands in for the worker, so a check whether the worker is alive finds
  // a living process.
  s.worker_pid = static_cast<std::uint32_t>(::getpid());
  return s;
}

// A console without terminals: the client takes the plain wait instead of the raw keyboard path
// and asks no question about the background. The unreadable size makes it fall back to its
// defaults, and the short retry window keeps the busy test to about a second.
attach::AttachConsole plain_console(Screen& screen) {
  attach::AttachConsole c;
  c.out = screen.writer();
  c.size = [] { return std::optional<std::pair<std::uint16_t, std::uint16_t>>(); };
  c.terminals = false;
  c.prompt_terminals = false;
  c.retry_window = 1s;
  return c;
}

wire::worker::Output out(std::string_view bytes) {
  return {common::base64::encode(bytes)};
}

// The state folder of a test: no daemon.json, so the daemon cannot be reached.
struct Attach : ::testing::Test {
  dorv::test::TempDir state{"dorv-attach"};
  // Holds the wire setting for the whole test; a test that needs a certain form puts its own value
  // on top for a narrower scope.
  dorv::test::ScopedEnv wire_env{"DORV_DAEMON_WIRE", std::nullopt};
  // Stands for the flag a Ctrl+C would set. It is atomic because some tests set it from a second
  // thread while the attach runs.
  std::atomic<bool> interrupt{false};
  Screen screen;
  // The recorder outlives a single test, so a console event left by an earlier one would change
  // the reported reason. -1 means that no event was recorded.
  void SetUp() override { dorv::session::ctrl_c_recorder().last_console_ctrl_code = -1; }
};

}  // namespace

TEST_F(Attach, HandshakeRepliesDecideTheExitCode) {
  // One row per first reply. An exit code is passed through unchanged, -1 included, and prints
  // nothing; the other replies end with 1 and a message. Output ahead of the handshake fails the
  // attach, yet its bytes are still shown.
  struct Case {
    std::function<void(FakeWorkerConn&)> answer;
    int code;
    const char* err;  // expected part of standard error; "" for none at all
    const char* shown;
  } cases[] = {
      {[](FakeWorkerConn& c) { c.send(wire::worker::Exited{3}); }, 3, "", ""},
      {[](FakeWorkerConn& c) { c.send(wire::worker::Exited{-1}); }, -1, "", ""},
      {[](FakeWorkerConn& c) { c.send(wire::worker::Error{"no such session"}); }, 1,
       "[dorv] no such session\n", ""},
      {[](FakeWorkerConn& c) { c.send(out("early")); }, 1,
       "[dorv] daemon worker sent output before attach handshake for session sess-1-1\n", "early"},
      {[](FakeWorkerConn& c) { c.send_raw("{\"op\":\"nope\"}\n"); }, 1,
       "[dorv] invalid worker response for session sess-1-1: json conversion failed: unknown "
       "variant `nope`",
       ""},
      {[](FakeWorkerConn& c) { c.close(); }, 1,
       "[dorv] daemon worker closed the connection for session sess-1-1\n", ""},
  };
  for (const auto& k : cases) {
    FakeWorker w([&](FakeWorkerConn& c, int) {
      // The attach message is read before the answer goes out, so the reply cannot overtake the
      // request.
      if (c.read_message()) k.answer(c);
    });
    // A new screen for each row; the fixture's would gather the text of the earlier ones.
    Screen sc;
    StderrCapture err;
    const int code =
        attach::attach_to_session(state.path(), session_on(w.port(), wire::SessionKind::Pty, false),
                                  interrupt, plain_console(sc));
    const std::string e = err.text();
    EXPECT_EQ(code, k.code) << e;
    if (!*k.err) {
      EXPECT_EQ(e, "");
    } else {
      // Only a part is compared, because the conversion error may go on after the unknown name.
      EXPECT_NE(e.find(k.err), std::string::npos) << e;
    }
    EXPECT_EQ(sc.text(), k.shown);
  }
}

TEST_F(Attach, TheAttachMessageCarriesTheTerminalOnlyForPtySessions) {
  for (auto kind : {wire::SessionKind::Pty, wire::SessionKind::Subprocess}) {
    std::optional<wire::worker::Attach> seen;
    // Stored before the reply is sent, and the client returns on that reply, so the check below
    // reads a finished value.
    FakeWorker w([&](FakeWorkerConn& c, int) {
      if (auto m = c.read_message()) seen = std::get<wire::worker::Attach>(*m);
      c.send(wire::worker::Exited{0});
    });
    StderrCapture err;
    attach::attach_to_session(state.path(), session_on(w.port(), kind, false), interrupt,
                              plain_console(screen));
    ASSERT_TRUE(seen);
    // The console size cannot be read: 24 rows and 32767 columns.
    EXPECT_EQ(seen->rows, std::optional<std::uint16_t>(24));
    EXPECT_EQ(seen->cols, std::optional<std::uint16_t>(32767));
    // The size goes out for both kinds of session; the description of the terminal goes with a Pty
    // session alone.
    EXPECT_EQ(seen->terminal.has_value(), kind == wire::SessionKind::Pty);
  }
}

TEST_F(Attach, ABusySessionIsRetriedWithinTheWindowThenReported) {
  std::atomic<int> attempts{0};
  // Every connection gets the busy answer, so the attempts counted are the client's own retries.
  FakeWorker w([&](FakeWorkerConn& c, int) {
    if (!c.read_message()) return;
    ++attempts;
    c.send(wire::worker::Error{"session already has an attached client"});
  });
  StderrCapture err;
  const auto start = std::chrono::steady_clock::now();
  const int code =
      attach::attach_to_session(state.path(), session_on(w.port(), wire::SessionKind::Pty, false),
                                interrupt, plain_console(screen));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(code, 1);
  // More than three tries within the one-second window show that the client reconnects at short
  // intervals, and the elapsed time shows that it does not give up before the window is over.
  // After that the refusal is printed like another worker error, with code 1.
  EXPECT_GT(attempts.load(), 3);
  EXPECT_GE(took, 1s);
  EXPECT_NE(err.text().find("[dorv] session already has an attached client\n"), std::string::npos);
}

TEST_F(Attach, ABusySessionThatFreesUpIsAttached) {
  // The second parameter numbers the connections: those below 2 are turned away and the next one
  // is accepted. The 6 can therefore come only from a later attempt.
  FakeWorker w([&](FakeWorkerConn& c, int i) {
    if (!c.read_message()) return;
    if (i < 2) {
      c.send(wire::worker::Error{"session already has an attached client"});
      return;
    }
    c.send(wire::worker::Attached{});
    c.send(wire::worker::Exited{6});
  });
  StderrCapture err;
  EXPECT_EQ(
      attach::attach_to_session(state.path(), session_on(w.port(), wire::SessionKind::Pty, false),
                                interrupt, plain_console(screen)),
      6)
      << err.text();
}

TEST_F(Attach, ARefusedConnectionTellsADeadWorkerFromALiveOne) {
  // A port nobody listens on: bind one, read its number, close it.
  std::uint16_t port = 0;
  {
    FakeWorker w([](FakeWorkerConn&, int) {});
    port = w.port();
  }
  auto s = session_on(port, wire::SessionKind::Pty, false);
  {
    StderrCapture err;
    // The recorded pid belongs to this running process and no start time is known, so the worker
    // counts as alive and the failure is reported as a connection problem.
    EXPECT_EQ(attach::attach_to_session(state.path(), s, interrupt, plain_console(screen)), 1);
    EXPECT_NE(err.text().find("[dorv] failed to connect to session sess-1-1 worker on port " +
                              std::to_string(port) + ": "),
              std::string::npos);
  }
  // The pid still exists, but its start time does not match the recorded one. It is taken for a
  // reused number, which means that the worker itself is gone.
  s.worker_pid_start = 1;  // this process was not created at second 1
  StderrCapture err;
  EXPECT_EQ(attach::attach_to_session(state.path(), s, interrupt, plain_console(screen)), 1);
  // Compared in full: the notice of the worker's death replaces the connection error and is not
  // added to it.
  EXPECT_EQ(err.text(),
            "[dorv] session sess-1-1 worker has died (pid " + std::to_string(::getpid()) + ")\n");
}

TEST_F(Attach, AnInvalidWireSettingStopsBeforeConnecting) {
  // No worker is started for this test. The message has to name the bad setting, which shows that
  // the failure came from there and not from the connection.
  dorv::test::ScopedEnv bad("DORV_DAEMON_WIRE", "carrier-pigeon");
  StderrCapture err;
  EXPECT_EQ(attach::attach_to_session(state.path(), session_on(1, wire::SessionKind::Pty, false),
                                      interrupt, plain_console(screen)),
            1);
  EXPECT_NE(err.text().find("carrier-pigeon"), std::string::npos);
}

TEST_F(Attach, OutputIsMirroredWithoutTitlesInTheClientsLineForm) {
  for (const char* form : {"json", "proto-v1"}) {
    dorv::test::ScopedEnv w_env("DORV_DAEMON_WIRE", form);
    std::optional<client::WireFormat> seen;
    FakeWorker w([&](FakeWorkerConn& c, int) {
      if (!c.read_message()) return;
      // The form the worker recognised in the client's own line, compared with the requested one
      // at the end.
      seen = c.format;
      c.send(wire::worker::Attached{});
      // The title sequence is cut in the middle of its text and ends in the next message, so the
      // filter has to remember its state between messages. Working on each one alone would let
      // "tle" through. The hyperlink after it is a similar sequence but must pass unchanged.
      c.send(out("hello \x1b]0;new ti"));
      c.send(out("tle\x07world \x1b]8;;http://x\x07link\x1b]8;;\x07"));
      // Once attached, a line that cannot be read and output that is not base64 are skipped. The
      // exit code 5 that follows must still get through.
      c.send_raw("garbage that is no message\n");
      c.send(wire::worker::Output{"not base64!"});
      c.send(wire::worker::Exited{5});
    });
    Screen sc;
    StderrCapture err;
    EXPECT_EQ(
        attach::attach_to_session(state.path(), session_on(w.port(), wire::SessionKind::Pty, false),
                                  interrupt, plain_console(sc)),
        5);
    EXPECT_EQ(sc.text(), "hello world \x1b]8;;http://x\x07link\x1b]8;;\x07") << form;
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, std::string_view(form) == "json" ? client::WireFormat::Json
                                                      : client::WireFormat::Frames);
  }
}

TEST_F(Attach, AnErrorAfterTheHandshakeEndsWithOneUnlessAnExitCameFirst) {
  FakeWorker w([&](FakeWorkerConn& c, int) {
    if (!c.read_message()) return;
    c.send(wire::worker::Attached{});
    // No exit came before this error, so there is no code to pass on and the attach ends with 1.
    c.send(wire::worker::Error{"worker lost its agent"});
  });
  StderrCapture err;
  EXPECT_EQ(
      attach::attach_to_session(state.path(), session_on(w.port(), wire::SessionKind::Pty, false),
                                interrupt, plain_console(screen)),
      1);
  EXPECT_NE(err.text().find("[dorv] worker lost its agent\n"), std::string::npos);
}

TEST_F(Attach, AnInterruptOfAFixedSessionHandsTheCtrlCToTheWorkerWhenNoDaemonAnswers) {
  std::optional<wire::worker::Interrupt> got;
  // Held by pointer so that the worker can be ended before the checks. Its loop stores an
  // interrupt when one comes and runs until reading gives nothing more.
  auto w = std::make_unique<FakeWorker>([&](FakeWorkerConn& c, int) {
    if (!c.read_message()) return;
    c.send(wire::worker::Attached{});
    while (auto m = c.read_message())
      if (auto* i = std::get_if<wire::worker::Interrupt>(&*m)) got = *i;
  });
  std::thread press([&] {
    // Leaves time for the handshake, so the interrupt meets an attached session.
    std::this_thread::sleep_for(200ms);
    interrupt = true;
  });
  StderrCapture err;
  const int code = attach::attach_to_session(
      state.path(), session_on(w->port(), wire::SessionKind::Subprocess, false), interrupt,
      plain_console(screen));
  press.join();
  // Also makes it safe to read the stored interrupt from this thread, as the worker's thread no
  // longer writes to it.
  w.reset();  // the worker has read every line the client sent
  const std::string e = err.text();
  // The shell's convention for a Ctrl+C: 128 plus signal number 2.
  EXPECT_EQ(code, 130);
  EXPECT_NE(e.find("[dorv] interrupt reason (attach_to_session): unknown (no probe fired)"),
            std::string::npos)
      << e;
  // The state folder has no daemon.json, so the daemon cannot take the interrupt. The client warns
  // and sends it to the worker directly.
  EXPECT_NE(e.find("[dorv] warning: failed to hand Ctrl+C to daemon: "), std::string::npos) << e;
  EXPECT_EQ(e.find("ending session"), std::string::npos) << e;
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->profile);
  EXPECT_TRUE(got->profile->fast_path);
  EXPECT_EQ(got->profile->cli_pid, std::optional<std::uint32_t>(::getpid()));
  // The daemon never saw this interrupt, so its time of receipt stays empty, while the client
  // fills in its own pid.
  EXPECT_FALSE(got->profile->daemon_received_at_ms);
  // The client clears the flag when it handles the interrupt, so the same key press is not acted
  // on twice.
  EXPECT_FALSE(interrupt.load());
}

TEST_F(Attach, AnInterruptOfADetachableSessionLeavesItRunning) {
  // The recorded event decides the notice: -1 is no event, 2 is a closed console and 101 a hangup.
  // In the last two nobody is left to answer a prompt, so the session goes to the background
  // without asking.
  struct Case {
    int console_code;  // the recorded console event
    const char* notice;
  } cases[] = {
      {-1, "[dorv] non-interactive attach interrupted; session continues in the background\n"},
      {2,
       "[dorv] interrupt reason CtrlClose leaves nobody at the terminal; skipping the background "
       "prompt (ContinueInBackground)"},
      {101, "[dorv] interrupt reason Hup leaves nobody at the terminal"},
  };
  for (const auto& k : cases) {
    std::atomic<bool> closed{false};
    std::atomic<bool> interrupted_worker{false};
    FakeWorker w([&](FakeWorkerConn& c, int) {
      if (!c.read_message()) return;
      c.send(wire::worker::Attached{});
      while (auto m = c.read_message(5s))
        if (std::holds_alternative<wire::worker::Interrupt>(*m)) interrupted_worker = true;
      closed = true;
    });
    dorv::session::ctrl_c_recorder().last_console_ctrl_code = k.console_code;
    // Set before the attach starts, so no second thread or delay is needed. It is set again for
    // each row because handling an interrupt clears it.
    interrupt = true;
    StderrCapture err;
    const int code =
        attach::attach_to_session(state.path(), session_on(w.port(), wire::SessionKind::Pty, true),
                                  interrupt, plain_console(screen));
    const std::string e = err.text();
    EXPECT_EQ(code, 0) << e;
    EXPECT_NE(e.find(k.notice), std::string::npos) << e;
    EXPECT_NE(e.find("[dorv] session sess-1-1 continues in the background\n"), std::string::npos)
        << e;
    // Waits one second at most, which is shorter than the worker's read timeout of 5 s. A closed
    // flag by then means that the client dropped the connection, not that the read ran out of
    // time.
    for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed);
    // The worker may see the connection end but no interrupt, since that would stop the agent the
    // user wants to keep.
    EXPECT_FALSE(interrupted_worker);
  }
}

TEST_F(Attach, AnExitThatArrivedBeforeABackgroundInterruptStillCounts) {
  FakeWorker w([&](FakeWorkerConn& c, int) {
    if (!c.read_message()) return;
    c.send(wire::worker::Attached{});
    c.send(wire::worker::Exited{9});
  });
  std::thread press([&] {
    // Falls after the exit code has arrived and inside the 500 ms watch described below, so both
    // events are known when the client picks its code.
    std::this_thread::sleep_for(300ms);
    interrupt = true;
  });
  StderrCapture err;
  // The plain wait watches for a late Ctrl+C for 500 ms after the exit code.
  const int code =
      attach::attach_to_session(state.path(), session_on(w.port(), wire::SessionKind::Pty, true),
                                interrupt, plain_console(screen));
  press.join();
  // Leaving for the background would give 0; the exit code that was already there wins.
  EXPECT_EQ(code, 9) << err.text();
}

TEST(AttachKeys, RawChunks) {
  // In the keyboard protocol's form, 99 is the letter c, modifier 5 means Ctrl, and ":3" marks a
  // release. Thus "99;5u" is a Ctrl+C for the client, its release is passed on, and the plain byte
  // 0x03 belongs to the agent. Backspace 0x08 is sent as 0x7f. F3 presses and releases are
  // counted, and their bytes are still passed through here.
  struct Case {
    const char* in;
    const char* sent;
    bool ctrl_c;
    std::uint32_t f3_presses, f3_releases;
  } cases[] = {
      {"abc", "abc", false, 0, 0},
      {"\x03", "\x03", false, 0, 0},  // the plain byte goes to the agent
      {"\x1b[99;5u", "", true, 0, 0},
      {"\x1b[99;5:3u", "\x1b[99;5:3u", false, 0, 0},  // a release of Ctrl+C
      {"a\x08\x08", "a\x7f\x7f", false, 0, 0},
      {"\x1bOR", "\x1bOR", false, 1, 0},
      {"\x1b[13;1:3~", "\x1b[13;1:3~", false, 0, 1},
  };
  for (const auto& k : cases) {
    // The state carries over between chunks, so each row starts with a new one.
    attach::RawInputState st;
    auto r = attach::process_raw_chunk(st, k.in);
    EXPECT_EQ(r.ctrl_c, k.ctrl_c) << k.in;
    // After a Ctrl+C the client leaves the input path, so the remaining bytes are not pinned.
    if (!k.ctrl_c) {
      EXPECT_EQ(r.bytes, k.sent) << k.in;
    }
    EXPECT_EQ(r.f3_presses, k.f3_presses) << k.in;
    EXPECT_EQ(r.f3_releases, k.f3_releases) << k.in;
  }
  // A submit is a chunk that is exactly one carriage return. Text that merely ends in one, as a
  // paste may, does not count.
  EXPECT_TRUE(attach::is_submit("\r"));
  EXPECT_FALSE(attach::is_submit("\r\n"));
  EXPECT_FALSE(attach::is_submit("a\r"));
}

TEST(AttachKeys, BackgroundPromptAnswers) {
  using B = attach::BackgroundChoice;
  // Both forms of Enter and of Ctrl+C have to be known, plain byte and protocol sequence. An arrow
  // key starts with the same byte as Escape but must not end the session, and 99u without the Ctrl
  // modifier is just the letter c, so neither gives an answer.
  struct Case {
    const char* key;
    std::optional<B> answer;
  } cases[] = {
      {"\r", B::ContinueInBackground},
      {"y", B::ContinueInBackground},
      {"Y", B::ContinueInBackground},
      {"n", B::EndSession},
      {"N", B::EndSession},
      {"\x1b", B::EndSession},
      {"\x03", B::EndSession},
      {"\x1b[99;5u", B::EndSession},
      {"\x1b[13u", B::ContinueInBackground},
      {"x", std::nullopt},
      {"\x1b[A", std::nullopt},
      {"\x1b[99u", std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(attach::background_answer_for_key(k.key), k.answer) << k.key;
}

// The raw path on a real pseudo-terminal: its slave is the client's keyboard, the test types
// into the master.
struct RawAttach : Attach {
  int master = -1, slave = -1;
  void SetUp() override {
    Attach::SetUp();
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    ::close(master);
    ::close(slave);
  }
  // The cast with the negation drops the result of write, which some C libraries mark as one that
  // must be used.
  void type(std::string_view bytes) { (void)!::write(master, bytes.data(), bytes.size()); }
  // The size function refers to the caller's counter, so a test changes the window by storing a
  // new row count while the attach runs. The counter must outlive the returned console.
  attach::AttachConsole console(std::atomic<int>& rows) {
    attach::AttachConsole c = plain_console(screen);
    c.stdin_fd = slave;
    c.terminals = true;
    c.size = [&rows] {
      return std::optional<std::pair<std::uint16_t, std::uint16_t>>(
          std::pair<std::uint16_t, std::uint16_t>(static_cast<std::uint16_t>(rows.load()), 100));
    };
    // A controller with a fixed transcript: F3 goes through the dictation path and gives "hello"
    // without real speech.
    c.make_voice = [] {
      dorv::voice::VoiceSettings v;
      v.enabled = true;
      v.test_transcript = "hello";
      return std::make_unique<dorv::voice::VoiceController>(v);
    };
    return c;
  }
};

TEST_F(RawAttach, KeysResizesAndDictationReachTheWorker) {
  std::atomic<int> rows{30};
  std::mutex mu;
  std::vector<wire::WorkerClientMessage> got;
  std::atomic<bool> done{false};
  FakeWorker w([&](FakeWorkerConn& c, int) {
    if (!c.read_message()) return;
    c.send(wire::worker::Attached{});
    // The short read timeout lets the loop look at the flag again when the client is silent; a
    // read without a limit could miss the end of the test.
    while (!done) {
      auto m = c.read_message(200ms);
      if (!m) continue;
      std::lock_guard lk(mu);
      got.push_back(*m);
    }
    c.send(wire::worker::Exited{4});
  });
  // Looks through the messages received so far for up to three seconds, 300 times 10 ms. The lock
  // is released before each pause, or the worker could not add the message that is being waited
  // for.
  auto seen = [&](auto pred) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lk(mu);
        for (const auto& m : got)
          if (pred(m)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Matches the bytes and the submit mark of one message together, so input split over two
  // messages would not be found.
  auto input = [](std::string_view bytes, bool submit) {
    return [=](const wire::WorkerClientMessage& m) {
      auto* i = std::get_if<wire::worker::Input>(&m);
      return i && common::base64::decode(i->data_b64).value_or("") == bytes && i->submit == submit;
    };
  };
  // The attach blocks the test's thread until the worker sends the exit, so the typing is done
  // from another. The first pause gives the client time to switch the terminal to raw mode.
  std::thread driver([&] {
    std::this_thread::sleep_for(100ms);
    type("ls\x08");
    EXPECT_TRUE(seen(input("ls\x7f", false)));
    // Arrives as a carriage return because the terminal is raw; in its usual mode it would turn a
    // typed return into a newline, and the input would not count as a submit.
    type("\r");
    EXPECT_TRUE(seen(input("\r", true)));
    // No key is typed here: the client has to notice the new size by itself.
    rows = 40;
    EXPECT_TRUE(seen([](const wire::WorkerClientMessage& m) {
      auto* r = std::get_if<wire::worker::Resize>(&m);
      return r && r->rows == 40 && r->cols == 100;
    }));
    // F3 pressed and released: the test transcript is typed, not submitted.
    type("\x1bOR\x1b[13;1:3~");
    EXPECT_TRUE(seen(input("hello", false)));
    // Lets the worker leave its loop and send the exit code, which ends the attach. Until then the
    // driver's checks have a live connection.
    done = true;
  });
  StderrCapture err;
  const int code = attach::attach_to_session(
      state.path(), session_on(w.port(), wire::SessionKind::Pty, false), interrupt, console(rows));
  driver.join();
  EXPECT_EQ(code, 4) << err.text();
  std::lock_guard lk(mu);
  // The size at attach time is not sent again as a resize.
  for (const auto& m : got)
    if (auto* r = std::get_if<wire::worker::Resize>(&m)) {
      EXPECT_NE(r->rows, 30);
    }
}

TEST_F(RawAttach, AKeyboardProtocolCtrlCEndsAFixedSession) {
  std::atomic<int> rows{30};
  std::atomic<bool> interrupted_worker{false};
  FakeWorker w([&](FakeWorkerConn& c, int) {
    if (!c.read_message()) return;
    c.send(wire::worker::Attached{});
    while (auto m = c.read_message(5s))
      if (std::holds_alternative<wire::worker::Interrupt>(*m)) interrupted_worker = true;
  });
  std::thread driver([&] {
    std::this_thread::sleep_for(150ms);
    // The terminal sees an ordinary escape sequence and raises no signal, and the test does not
    // touch the interrupt flag. The client has to recognise the key itself.
    type("\x1b[99;5u");
  });
  StderrCapture err;
  const int code = attach::attach_to_session(
      state.path(), session_on(w.port(), wire::SessionKind::Pty, false), interrupt, console(rows));
  driver.join();
  EXPECT_EQ(code, 130) << err.text();
  // The attach may return before the worker's thread has read the interrupt, so the check waits
  // for up to one second.
  for (int i = 0; i < 100 && !interrupted_worker; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(interrupted_worker);
}

TEST_F(RawAttach, WithoutRawModeTheOutputIsStillMirrored) {
  FakeWorker w([&](FakeWorkerConn& c, int) {
    if (!c.read_message()) return;
    c.send(wire::worker::Attached{});
    std::this_thread::sleep_for(100ms);
    c.send(out("still here"));
    c.send(wire::worker::Exited{2});
  });
  // A pipe claims to be a terminal but cannot go raw.
  int p[2];
  // The console still claims to have terminals, so the client takes the raw path, but terminal
  // settings cannot be changed on a pipe. The failure is a warning: the client goes on without raw
  // mode, shows the output and returns the worker's exit code.
  ASSERT_EQ(::pipe(p), 0);
  std::atomic<int> rows{30};
  auto c = console(rows);
  c.stdin_fd = p[0];
  StderrCapture err;
  const int code = attach::attach_to_session(
      state.path(), session_on(w.port(), wire::SessionKind::Pty, false), interrupt, c);
  ::close(p[0]);
  ::close(p[1]);
  const std::string e = err.text();
  EXPECT_EQ(code, 2) << e;
  EXPECT_NE(e.find("[dorv] warning: failed to enable raw terminal mode: "), std::string::npos);
  EXPECT_EQ(screen.text(), "still here");
}
