// The PTY run driven as a user's terminal would drive it: the test holds the terminal (a
// pseudo-terminal of its own) and the runner runs a real child inside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/launch_plan/write.hpp"
#include "ravelproc/pty.hpp"
#include "runner/runner/direct_pty.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

// The host program runs the code under test in a process of its own, so it sees the test's
// pseudo-terminal as its terminal.
const std::string kHost = std::string(DORV_TEST_BINARY_DIR) + "/tests/runner_support/dorv_pty_host";

// Plays the user's side: starts the host in a terminal of 30 rows by 100 columns, types keys and
// gathers all output in screen.
struct Terminal {
  std::unique_ptr<ravelproc::NativePtyProcess> pty;
  std::string screen;

  explicit Terminal(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kHost};
    for (auto& e : extra) argv.push_back(e);
    // Host options go before the "--" and the shell command after it. An empty script leaves that
    // part out, as the plan tests need.
    if (!script.empty()) argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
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
      // No result means that reading has ended, so one last look at the screen decides. A result
      // without a chunk just means that nothing came in 0.1 seconds.
      if (!c) return screen.find(text) != std::string::npos;
      if (*c) screen += **c;
    }
    return true;
  }
  std::int32_t exit_code() {
    // Waits for the host first and drains afterwards, so tests must read t.screen after this call
    // to see the whole session.
    auto r = pty->wait(30.0);
    while (true) {  // drain what is left, so the screen holds the whole session
      auto c = pty->read_chunk(0.2);
      if (!c || !*c) break;
      screen += **c;
    }
    // -1000 stands for a failed wait and cannot be confused with the codes the tests expect.
    return r ? *r : -1000;
  }
};

bool alive(pid_t pid) {
  // Signal 0 sends nothing and just tests whether the process exists. A dead process not yet
  // reaped still counts as alive.
  return ::kill(pid, 0) == 0;
}

}  // namespace

// A normal exit code comes through unchanged. A child killed by a signal gives 128 plus its
// number: 143 for TERM (15), 137 for KILL (9).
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
  // The helper turns just the interrupt, signal 2, into 130; -6 is handed back as it is.
  EXPECT_EQ(dorv::runner::map_pty_exit_code(-2), 130);
  EXPECT_EQ(dorv::runner::map_pty_exit_code(-6), -6);
}

TEST(PtyRun, KeysReachTheChildAndOutputComesBack) {
  Terminal t("printf 'ready\\n'; read line; echo \"got:$line\"; exit 4");
  ASSERT_TRUE(t.wait_for("ready")) << t.screen;
  // A terminal's Enter key sends \r. The child's terminal turns it into the newline that read
  // waits for.
  ASSERT_TRUE(t.pty->write("abc\r", false).has_value());
  EXPECT_EQ(t.exit_code(), 4);
  EXPECT_NE(t.screen.find("got:abc"), std::string::npos) << t.screen;
}

TEST(PtyRun, ModesTheChildLeftOnAreUndone) {
  // The child enters the alternate screen, hides the cursor, turns on mouse reports and exits
  // without undoing any of it.
  Terminal t("printf '\\033[?1049h\\033[?25l\\033[?1000hfull screen'; exit 0");
  EXPECT_EQ(t.exit_code(), 0);
  const auto at = t.screen.find("full screen");
  ASSERT_NE(at, std::string::npos) << t.screen;
  // Looks just behind the child's last text, so the sequences found there come from the runner's
  // cleanup.
  const std::string after = t.screen.substr(at);
  const auto alt = after.find("\x1b[?1049l");
  const auto mouse = after.find("\x1b[?1000l");
  const auto cursor = after.find("\x1b[?25h");
  ASSERT_NE(alt, std::string::npos) << testing::PrintToString(after);
  ASSERT_NE(mouse, std::string::npos);
  ASSERT_NE(cursor, std::string::npos);
  // The order matters: first leave the alternate screen, then switch off the mouse, then show the
  // cursor, so it is shown on the screen the user returns to.
  EXPECT_LT(alt, mouse);
  EXPECT_LT(mouse, cursor);
}

TEST(PtyRun, CtrlCEndsTheRunWith130AndTheTree) {
  // The background sleep is a grandchild of the runner. Killing the shell alone would leave it
  // running for 300 seconds.
  Terminal t("sleep 300 & echo \"bg:$!\"; echo ready; sleep 300");
  // "ready" is printed after the process id, so once it shows the whole number is on the screen.
  ASSERT_TRUE(t.wait_for("ready")) << t.screen;
  const auto at = t.screen.find("bg:");
  const pid_t bg = std::stoi(t.screen.substr(at + 3));
  ASSERT_TRUE(alive(bg));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.pty->write("\x03", false).has_value());
  EXPECT_EQ(t.exit_code(), 130) << t.screen;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Gives the grandchild up to 5 seconds (50 times 100 ms), since it may disappear a little after
  // the host.
  for (int i = 0; i < 50 && alive(bg); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive(bg)) << "the backgrounded grandchild went with the tree";
}

TEST(PtyRun, PastedPathReachesTheChildAsAPlainPath) {
  // Echo is off so that the path on the screen comes from the child's printf, not from the
  // terminal repeating the input.
  Terminal t("stty -echo; printf 'ready\\n'; IFS= read -r line; printf 'got:%s\\n' \"$line\"");
  ASSERT_TRUE(t.wait_for("ready")) << t.screen;
  ASSERT_TRUE(t.pty->write("\x1b[200~file:///tmp/a%20b.txt\x1b[201~\r", false).has_value());
  EXPECT_EQ(t.exit_code(), 0);
  EXPECT_NE(t.screen.find("/tmp/a b.txt"), std::string::npos) << testing::PrintToString(t.screen);
}

// Runs in the test process without a terminal, because the program fails to start and the message
// on stderr is what counts.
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
  // A TERM sent to the host gives 130, unlike the 143 reported when the child itself dies of it.
  EXPECT_EQ(t.exit_code(), 130) << t.screen;
}

TEST(LoopRestartMenu, KeysChooseInATerminal) {
  // Enter takes the first entry, restart. The down arrow and j move to exit, q and r choose at
  // once, and Ctrl-C cancels.
  struct Case {
    std::string keys;
    std::string choice;
  } cases[] = {{"\r", "restart"}, {"\x1b[B\r", "exit"}, {"j\r", "exit"},
               {"q", "exit"},     {"r", "restart"},     {"\x03", "cancel"}};
  for (const auto& c : cases) {
    auto p = ravelproc::NativePtyProcess::create({kHost, "--loop-menu"}, std::nullopt, std::nullopt,
                                                 30, 100);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE((*p)->start().has_value());
    std::string screen;
    // One deadline of 20 seconds covers both waits, for the menu and for the answer.
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Keys are sent once the "Exit" entry has been drawn, so that the menu is there to receive
    // them.
    while (screen.find("Exit") == std::string::npos && std::chrono::steady_clock::now() < end) {
      auto chunk = (*p)->read_chunk(0.1);
      if (chunk && *chunk) screen += **chunk;
    }
    ASSERT_NE(screen.find("Loop finished: DONE"), std::string::npos) << screen;
    ASSERT_TRUE((*p)->write(c.keys, false).has_value());
    while (screen.find("choice:") == std::string::npos && std::chrono::steady_clock::now() < end) {
      auto chunk = (*p)->read_chunk(0.1);
      if (!chunk) break;
      if (*chunk) screen += **chunk;
    }
    EXPECT_NE(screen.find("choice:" + c.choice), std::string::npos)
        << testing::PrintToString(c.keys) << screen;
    (void)(*p)->wait(10.0);
  }
}

namespace {
// Writes a plan to plan.json in the given folder and returns its path for the host's --plan
// option. The folder must outlive the run.
std::string plan_file(const dorv::test::TempDir& dir, std::vector<std::string> command,
                      std::uint32_t iterations) {
  dorv::launch_plan::LaunchPlan plan;
  plan.command = std::move(command);
  // An OpenCode plan with no provider route needs no launch-scoped settings.
  plan.backend = dorv::launch_plan::HarnessKind::OpenCode;
  plan.iterations = iterations;
  const auto p = dir.path() / "plan.json";
  std::ofstream(p) << dorv::launch_plan::launch_plan_to_json(plan, dorv::launch_plan::Layout::Compact).value();
  return p.string();
}
}  // namespace

TEST(DirectPtyRun, APlanRunsItsCommandPerIteration) {
  // OpenCode is given its provider key through its configuration: the launch needs one.
  dorv::test::ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
  dorv::test::TempDir dir;
  // The command appends a line to this file at each run, which counts the iterations independently
  // of the screen.
  const std::string counter = (dir.path() / "count").string();
  // An OpenCode plan with no provider route needs no launch-scoped settings.
  const std::string plan =
      plan_file(dir, {"/bin/sh", "-c", "echo run >> " + counter + "; echo ran; exit 0"}, 3);
  Terminal t("", {"--plan", plan});
  EXPECT_EQ(t.exit_code(), 0) << t.screen;
  std::ifstream in(counter);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "run\nrun\nrun\n") << t.screen;
  EXPECT_NE(t.screen.find("[dorv] iteration 2/3"), std::string::npos) << t.screen;
}

TEST(DirectPtyRun, AFailedIterationEndsTheLoop) {
  // OpenCode is given its provider key through its configuration: the launch needs one.
  dorv::test::ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
  dorv::test::TempDir dir;
  // Four iterations are allowed but the first one fails, so the loop must stop there and pass on
  // the 5.
  const std::string plan = plan_file(dir, {"/bin/sh", "-c", "exit 5"}, 4);
  Terminal t("", {"--plan", plan});
  EXPECT_EQ(t.exit_code(), 5) << t.screen;
  EXPECT_NE(t.screen.find("[dorv] iteration 1 failed with exit code 5"), std::string::npos)
      << t.screen;
  EXPECT_EQ(t.screen.find("iteration 2/4"), std::string::npos);
  // The largest unit that divides evenly is used: 7200 seconds are 2h and 120 are 2m, but 90 is no
  // whole minute and stays in seconds.
  EXPECT_EQ(dorv::runner::loop_interval_text(7200), "2h");
  EXPECT_EQ(dorv::runner::loop_interval_text(120), "2m");
  EXPECT_EQ(dorv::runner::loop_interval_text(90), "90s");
}
