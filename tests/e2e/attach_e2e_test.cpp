// Launching through the daemon and attaching, end to end: a real daemon in a temporary state
// folder, real session workers running a small fake agent, and `dorv attach` (or an attached
// launch) under a real pseudo-terminal that the test types into and resizes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "ravelproc/pty.hpp"
#include "test_support/sweep_turn.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The agent: answers each typed line, reports its terminal size, and ends with 7 on "quit".
constexpr const char* kAgent = R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.90 (Claude Code)"; exit 0; fi
echo "agent ready"
while IFS= read -r line; do
  case "$line" in
    size) echo "size: $(stty size)";;
    quit) echo "bye"; exit 7;;
    *) echo "got: $line";;
  esac
done
exit 3
)sh";

struct DaemonRoad : ::testing::Test {
  dorv::test::SweepTurn turn;
  dorv::test::TempDir dir{"dorv-attach-e2e"};
  fs::path home = dir.path() / "home";
  fs::path bin = dir.path() / "bin";
  fs::path state = dir.path() / "state";
  fs::path work = dir.path() / "work";

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(work);
    std::ofstream(bin / "claude") << kAgent;
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }
  void TearDown() override { run("daemon stop"); }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home.string()},
            {"PATH", bin.string() + ":/usr/bin:/bin"},
            {"DORV_DAEMON_STATE_DIR", state.string()},
            {"DORV_DAEMON_TEST_MODE", "1"},
            {"RAVELPROC_DISABLE", "1"},
            {"TERM", "xterm"},
            {"DORV_ATTACH_TEST_SECRET", "tok-4f9a21"}};
  }
  std::pair<int, std::string> run(const std::string& args) {
    std::string cmd = "cd '" + work.string() + "' && env";
    for (const auto& [k, v] : env()) cmd += " " + k + "='" + v + "'";
    cmd += std::string(" ") + DORV_EXE + " " + args + " </dev/null 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int st = ::pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
  }
  static std::string session_id(const std::string& out) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("(sess-[0-9]+-[0-9]+)"))) return m[1];
    return {};
  }
};

// dorv under a pseudo-terminal of its own.
struct Terminal {
  std::unique_ptr<ravelproc::NativePtyProcess> pty;
  std::string seen;
  Terminal(std::vector<std::string> argv, const DaemonRoad& road) {
    auto p = ravelproc::NativePtyProcess::create(std::move(argv), road.work.string(), road.env(),
                                                 30, 100);
    EXPECT_TRUE(p);
    pty = std::move(*p);
    EXPECT_TRUE(pty->start());
  }
  ~Terminal() {
    if (pty) (void)pty->kill_tree();
  }
  // The first launch in a fresh home also starts the daemon and makes the version image (a debug
  // build hashes its whole executable): under a loaded test run that takes longer than 15 s.
  static constexpr std::chrono::milliseconds kFirstStart{90'000};
  // Reads until the text shows (from the start of the run), or gives up after `wait`.
  bool expect(const std::string& text, std::chrono::milliseconds wait = 15s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      auto chunk = pty->read_chunk(0.1);
      if (!chunk) return seen.find(text) != std::string::npos;
      if (*chunk) seen += **chunk;
    }
    return true;
  }
  void type(std::string_view s) { EXPECT_TRUE(pty->write(s, false)); }
  int exit_code() {
    // Drain what is left so the child never blocks on a full terminal.
    for (int i = 0; i < 50; ++i) {
      if (auto r = pty->poll_exit_code(); r && *r) return **r;
      auto chunk = pty->read_chunk(0.1);
      if (chunk && *chunk) seen += **chunk;
    }
    auto code = pty->wait(10.0);
    return code ? *code : -1000;
  }
};

}  // namespace

TEST_F(DaemonRoad, DetachThenAttachTypesResizesAndEndsWithTheAgentsCode) {
  auto [code, out] = run("--detach");
  ASSERT_EQ(code, 0) << out;
  const std::string id = session_id(out);
  ASSERT_FALSE(id.empty()) << out;
  EXPECT_NE(out.find("[dorv] session " + id + " running in background"), std::string::npos);
  EXPECT_NE(out.find("[dorv] attach with: dorv attach " + id), std::string::npos);
  // The environment sent with the session stays off the disk once the worker has it.
  for (const auto& e : fs::recursive_directory_iterator(state)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("tok-4f9a21"), std::string::npos) << e.path();
  }

  Terminal t({DORV_EXE, "attach", id}, *this);
  ASSERT_TRUE(t.expect("agent ready", Terminal::kFirstStart)) << t.seen;
  t.type("hello\r");
  ASSERT_TRUE(t.expect("got: hello")) << t.seen;
  // The session's terminal follows the attached one.
  ASSERT_TRUE(t.pty->resize(40, 120));
  bool resized = false;
  for (int i = 0; i < 15 && !resized; ++i) {
    t.type("size\r");
    resized = t.expect("size: 40 120", 1s);
  }
  ASSERT_TRUE(resized) << t.seen;
  t.type("quit\r");
  ASSERT_TRUE(t.expect("bye")) << t.seen;
  EXPECT_EQ(t.exit_code(), 7) << t.seen;
}

TEST_F(DaemonRoad, AForcedGraphicsHeaderIsSentToTheClientAndTheSessionGetsTheRowsBelow) {
  auto [code, out] = run("--detach --graphics=sixel");
  ASSERT_EQ(code, 0) << out;
  const std::string id = session_id(out);
  ASSERT_FALSE(id.empty()) << out;
  Terminal t({DORV_EXE, "attach", id}, *this);
  ASSERT_TRUE(t.expect("agent ready", Terminal::kFirstStart)) << t.seen;
  // 30 rows by 100 columns: six rows of picture, the scrolling region below them.
  ASSERT_TRUE(t.expect("\x1b[7;30r\x1b[?6h\x1b[7;1H")) << testing::PrintToString(t.seen);
  EXPECT_NE(t.seen.find("\x1bP"), std::string::npos);
  bool sized = false;
  for (int i = 0; i < 15 && !sized; ++i) {
    t.type("size\r");
    sized = t.expect("size: 24 100", 1s);
  }
  EXPECT_TRUE(sized) << t.seen;
  // Too few rows for a picture after a resize: the screen is given back whole.
  ASSERT_TRUE(t.pty->resize(9, 100));
  EXPECT_TRUE(t.expect("\x1b[?6l\x1b[r\x1b[H\x1b[J\x1b[9;1H")) << testing::PrintToString(t.seen);
  t.type("quit\r");
  EXPECT_EQ(t.exit_code(), 7) << t.seen;
}

TEST_F(DaemonRoad, AnAttachedLaunchDetachesOnCtrlCAndIsKilledLater) {
  Terminal t({DORV_EXE, "--detachable"}, *this);
  ASSERT_TRUE(t.expect("agent ready", Terminal::kFirstStart)) << t.seen;
  const std::string id = session_id(t.seen);
  ASSERT_FALSE(id.empty()) << t.seen;
  EXPECT_NE(t.seen.find("[dorv] daemon session " + id), std::string::npos);
  // An interrupt from outside the terminal: the client asks whether to keep the session.
  ASSERT_TRUE(t.pty->pid());
  ::kill(static_cast<pid_t>(*t.pty->pid()), SIGINT);
  ASSERT_TRUE(t.expect("continue session in the background? [Y/n]")) << t.seen;
  t.type("y");
  ASSERT_TRUE(t.expect("[dorv] session " + id + " continues in the background")) << t.seen;
  EXPECT_EQ(t.exit_code(), 0) << t.seen;

  // The session lives on: a second attach sees it, then detaches by closing its terminal.
  {
    Terminal again({DORV_EXE, "attach", id}, *this);
    again.type("still\r");
    ASSERT_TRUE(again.expect("got: still")) << again.seen;
  }
  auto [code, out] = run("kill " + id);
  EXPECT_EQ(code, 0) << out;
  auto [after, text] = run("attach " + id);
  EXPECT_NE(after, 0) << text;
}

TEST_F(DaemonRoad, AFixedSessionEndsOnCtrlCAndKeepsItsTranscript) {
  Terminal t({DORV_EXE, "--transcript", "logs/run.txt"}, *this);
  ASSERT_TRUE(t.expect("agent ready", Terminal::kFirstStart)) << t.seen;
  EXPECT_TRUE(fs::exists(work / "logs" / "run.txt"));
  ::kill(static_cast<pid_t>(*t.pty->pid()), SIGINT);
  EXPECT_EQ(t.exit_code(), 130) << t.seen;
  EXPECT_EQ(t.seen.find("continue session in the background"), std::string::npos) << t.seen;
}

TEST_F(DaemonRoad, ATranscriptThatCannotBeCreatedStopsTheLaunch) {
  std::ofstream(work / "plain") << "a file, not a folder";
  auto [code, out] = run("--transcript plain/run.txt");
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("[dorv] failed to prepare transcript plain/run.txt: "), std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(state / "sessions") && !fs::is_empty(state / "sessions")) << out;
}

TEST_F(DaemonRoad, ARepeatedLoopIsABackgroundJobThatCannotBeAttached) {
  auto [code, out] = run("loop --repeat 1h 'tidy the docs'");
  ASSERT_EQ(code, 0) << out;
  const std::string id = session_id(out);
  EXPECT_NE(out.find("[dorv] repeat job " + id + " running in background"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[dorv] list jobs with: dorv list"), std::string::npos);
  auto [c2, attach] = run("attach " + id);
  EXPECT_EQ(c2, 1);
  EXPECT_NE(attach.find("is a repeat job and cannot be attached"), std::string::npos) << attach;
  run("kill " + id);
}

// A launch held by the daemon gives its agent what the launch road's steps set, as a direct
// launch does: the compacted goal's file of `do`, the checkout claim's session, the passthrough
// worktree permission and the command helper folder and command shims first on PATH, read from the
// agent's own /proc/<pid>/environ.
TEST_F(DaemonRoad, ADaemonHeldAgentGetsTheVariablesOfTheLaunchSteps) {
  std::ofstream(bin / "claude") << R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.90 (Claude Code)"; exit 0; fi
if [ "$1" = "-p" ]; then exit 1; fi
echo $$ > "$HOME/agent.pid.tmp" && mv "$HOME/agent.pid.tmp" "$HOME/agent.pid"
exec sleep 120
)sh";
  const std::string git = "git -C '" + work.string() + "' -c user.email=a@b -c user.name=n ";
  ASSERT_EQ(std::system(("git init -q -b main '" + work.string() + "' && " + git +
                         "commit -q --allow-empty -m init")
                            .c_str()),
            0);
  // Longer than a /goal may be, so the launch compacts it into a file the agent is told of.
  std::string target = "Tidy the login page.";
  while (target.size() < 4500) target += " Make the footer look a little nicer.";
  auto [code, out] = run("--detach do '" + target + "' -- --worktree");
  ASSERT_EQ(code, 0) << out;
  pid_t pid = 0;
  for (int i = 0; i < 600 && pid <= 0; ++i) {
    std::ifstream(home / "agent.pid") >> pid;
    if (pid <= 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(pid, 0) << out;
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  for (std::string entry; std::getline(environ, entry, '\0');)
    if (auto eq = entry.find('='); eq != std::string::npos)
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(env.contains("DORV_DO_GOAL_FILE")) << out;
  EXPECT_TRUE(fs::is_regular_file(env["DORV_DO_GOAL_FILE"])) << env["DORV_DO_GOAL_FILE"];
  EXPECT_TRUE(env.contains("DORV_CHECKOUT_SESSION_ID")) << out;
  EXPECT_EQ(env["DORV_ALLOW_WORKTREES"], "1");
  // The scanner's helper folder first, then the command shims.
  EXPECT_TRUE(env["PATH"].starts_with(home.string())) << env["PATH"];
  EXPECT_NE(env["PATH"].find("/helper-bin:"), std::string::npos) << env["PATH"];
  EXPECT_LT(env["PATH"].find("/helper-bin:"), env["PATH"].find("/shims:")) << env["PATH"];
}
