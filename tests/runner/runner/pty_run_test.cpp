// The PTY run driven as a user's terminal would drive it: the test holds the terminal (a
// pseudo-terminal of its own) and the runner runs a real child inside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "ravelproc/pty.hpp"
#include "runner/runner/direct_pty.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kHost = std::string(DORV_TEST_BINARY_DIR) + "/tests/runner_support/dorv_pty_host";

struct Terminal {
  std::unique_ptr<ravelproc::NativePtyProcess> pty;
  std::string screen;

  explicit Terminal(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kHost};
    for (auto& e : extra) argv.push_back(e);
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
    auto p = ravelproc::NativePtyProcess::create(argv, std::nullopt, std::nullopt, 30, 100);
    EXPECT_TRUE(p.has_value());
    pty = std::move(*p);
    EXPECT_TRUE(pty->start().has_value());
  }
  // Reads until `text` shows or the bound passes.
  bool wait_for(std::string_view text, std::chrono::seconds bound = 20s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (screen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto c = pty->read_chunk(0.1);
      if (!c) return screen.find(text) != std::string::npos;
      if (*c) screen += **c;
    }
    return true;
  }
  std::int32_t exit_code() {
    auto r = pty->wait(30.0);
    while (true) {  // drain what is left, so the screen holds the whole session
      auto c = pty->read_chunk(0.2);
      if (!c || !*c) break;
      screen += **c;
    }
    return r ? *r : -1000;
  }
};

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

}  // namespace

TEST(PtyRun, ExitCodesPassThroughAndSignalsMap) {
  struct Case {
    std::string script;
    std::int32_t code;
  } cases[] = {
      {"printf hello; exit 3", 3},
      {"exit 0", 0},
      {"kill -TERM $$", 143},
      {"kill -KILL $$", 137},
  };
  for (const auto& c : cases) {
    Terminal t(c.script);
    EXPECT_EQ(t.exit_code(), c.code) << c.script << "\n" << t.screen;
  }
  EXPECT_EQ(dorv::runner::map_pty_exit_code(-2), 130);
  EXPECT_EQ(dorv::runner::map_pty_exit_code(-6), -6);
}

TEST(PtyRun, KeysReachTheChildAndOutputComesBack) {
  Terminal t("printf 'ready\\n'; read line; echo \"got:$line\"; exit 4");
  ASSERT_TRUE(t.wait_for("ready")) << t.screen;
  ASSERT_TRUE(t.pty->write("abc\r", false).has_value());
  EXPECT_EQ(t.exit_code(), 4);
  EXPECT_NE(t.screen.find("got:abc"), std::string::npos) << t.screen;
}

TEST(PtyRun, ModesTheChildLeftOnAreUndone) {
  Terminal t("printf '\\033[?1049h\\033[?25l\\033[?1000hfull screen'; exit 0");
  EXPECT_EQ(t.exit_code(), 0);
  const auto at = t.screen.find("full screen");
  ASSERT_NE(at, std::string::npos) << t.screen;
  const std::string after = t.screen.substr(at);
  const auto alt = after.find("\x1b[?1049l");
  const auto mouse = after.find("\x1b[?1000l");
  const auto cursor = after.find("\x1b[?25h");
  ASSERT_NE(alt, std::string::npos) << testing::PrintToString(after);
  ASSERT_NE(mouse, std::string::npos);
  ASSERT_NE(cursor, std::string::npos);
  EXPECT_LT(alt, mouse);
  EXPECT_LT(mouse, cursor);
}

TEST(PtyRun, CtrlCEndsTheRunWith130AndTheTree) {
  Terminal t("sleep 300 & echo \"bg:$!\"; echo ready; sleep 300");
  ASSERT_TRUE(t.wait_for("ready")) << t.screen;
  const auto at = t.screen.find("bg:");
  const pid_t bg = std::stoi(t.screen.substr(at + 3));
  ASSERT_TRUE(alive(bg));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.pty->write("\x03", false).has_value());
  EXPECT_EQ(t.exit_code(), 130) << t.screen;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (int i = 0; i < 50 && alive(bg); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive(bg)) << "the backgrounded grandchild went with the tree";
}

TEST(PtyRun, PastedPathReachesTheChildAsAPlainPath) {
  Terminal t("stty -echo; printf 'ready\\n'; IFS= read -r line; printf 'got:%s\\n' \"$line\"");
  ASSERT_TRUE(t.wait_for("ready")) << t.screen;
  ASSERT_TRUE(t.pty->write("\x1b[200~file:///tmp/a%20b.txt\x1b[201~\r", false).has_value());
  EXPECT_EQ(t.exit_code(), 0);
  EXPECT_NE(t.screen.find("/tmp/a b.txt"), std::string::npos) << testing::PrintToString(t.screen);
}

TEST(PtyRun, MissingProgramIsReported) {
  std::atomic<bool> interrupted{false};
  dorv::runner::PtyChildRun run;
  run.argv = {"/nonexistent/agent-binary"};
  testing::internal::CaptureStderr();
  const auto code = dorv::runner::run_pty_child(run, interrupted);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("[dorv] failed to execute /nonexistent/agent-binary"), std::string::npos)
      << err;
}

TEST(PtyRun, TerminationSignalEndsTheRunAndTheChild) {
  Terminal t("echo ready; sleep 300");
  ASSERT_TRUE(t.wait_for("ready")) << t.screen;
  ::kill(static_cast<pid_t>(*t.pty->pid()), SIGTERM);
  EXPECT_EQ(t.exit_code(), 130) << t.screen;
}
