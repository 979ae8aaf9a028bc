// The approval window, driven for real: an Xvfb server, the window in a child process, and
// xdotool for the keyboard and the pointer. One screenshot lands in the build tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "settings_change/gui.hpp"

using namespace dorv::settings_change;
namespace fs = std::filesystem;

namespace {

// Returns the command's standard output without trailing spaces and newlines. The exit status is
// dropped, so callers recognise a failure by an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Owns one Xvfb process for the length of a test. Construction can fail quietly, so a test must
// ask `up()` before using `display()`.
class XServer {
 public:
  // Xvfb picks a free display itself (-displayfd), so parallel tests never share one.
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Xvfb inherits the pipe's write end across exec and is told its number, to which it writes
      // the display it chose.
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The read blocks until a line feed or end of file. As the parent has closed its own write
    // end, a failed exec ends the child and closes the last one, so the loop stops with `number`
    // empty instead of hanging.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      return;
    }
    // A reply of "7" becomes ":7", the form DISPLAY expects.
    display_ = ":" + number;
  }
  ~XServer() { stop(); }
  bool up() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  void stop() {
    // The guard matters because `kill(-1, ...)` would signal every process the user may signal; -1
    // is also what a failed fork leaves here.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      // Makes a second call harmless: after a failed start the constructor has already stopped the
      // child when the destructor runs.
      pid_ = -1;
    }
  }
  std::string display_;
  pid_t pid_ = -1;
};

// Builds a request with a single change that has only an "after" value. The callers build it in
// the child, so `started` is taken just before the window opens.
ApprovalView sample_view(bool roots) {
  ApprovalView v;
  v.settings_file = "/home/user/.dorv/settings.json";
  v.reason = "Turn on the web terminal";
  v.started = std::chrono::steady_clock::now();
  v.roots_change = roots;
  SettingsChange c;
  c.pointer = "/web_term";
  c.after = Document::parse(R"({"enabled":true})");
  v.changes.push_back(c);
  return v;
}

// Carries the decision across the process boundary as an exit code: 0 approved, 3 declined, 1 for
// anything else.
int code_of(Decision d) {
  return d == Decision::approved ? 0 : d == Decision::declined ? 3 : 1;
}

// Runs the window in a child on `display`; returns the child's pid.
pid_t open_window(const std::string& display, bool roots, const std::string& screenshot = "") {
  // Forking keeps the DISPLAY change and the window library's state out of the test process. The
  // child leaves through `_exit`, so it runs none of the exit handlers it inherited.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    gui::WindowHooks hooks;
    if (!screenshot.empty())
      hooks.after_frame = [&](int frame) {
        // Saves a single frame, so later frames do not overwrite the file.
        if (frame == 2) gui::save_framebuffer_ppm(screenshot);
      };
    ::_exit(code_of(gui::ask_approval_in_window(sample_view(roots), hooks)));
  }
  return pid;
}

// Polls every 50 ms, so the default 200 tries last about 10 s. Returns the exit code, or -1 if a
// signal ended the child. When time runs out, a full wait kills and reaps the child and returns
// -2, while a shorter one leaves it running and returns -3.
int wait_code(pid_t pid, int tries = 200) {
  int status = 0;
  for (int i = 0; i < tries; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (tries < 200) return -3;  // still running: the caller may retry its input
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

// Sends `args` until the window's process ends (a loaded machine may drop the first event).
int send_until_done(const std::string& display, pid_t pid, const std::string& args) {
  // Five attempts of 40 polls give each input about 2 s to take effect. The last wait uses the
  // full budget, so the child is reaped even if no input worked.
  for (int attempt = 0; attempt < 5; ++attempt) {
    run("DISPLAY=" + display + " xdotool " + args + " 2>/dev/null");
    int code = wait_code(pid, 40);
    if (code != -3) return code;
  }
  return wait_code(pid);
}

// `--sync` waits until a window with the title appears and `timeout` bounds that wait, so an empty
// result means it never did. Only the first match is kept.
std::string find_window(const std::string& display) {
  return run("DISPLAY=" + display + " timeout 10 xdotool search --sync --name '" +
             std::string(gui::kWindowTitle) + "' 2>/dev/null | head -1");
}

// Sends one command without a retry, for input whose effect the caller awaits separately.
void xdo(const std::string& display, const std::string& args) {
  run("DISPLAY=" + display + " xdotool " + args + " 2>/dev/null");
}

}  // namespace

TEST(ApprovalWindowLogic, DecisionsAndTexts) {
  // Either of the first two flags outweighs the third, so a frame that reports both refusal and
  // approval declines. With no flag set there is no decision yet.
  EXPECT_EQ(gui::frame_decision(false, true, true), Decision::declined);
  EXPECT_EQ(gui::frame_decision(true, false, true), Decision::declined);
  EXPECT_EQ(gui::frame_decision(false, false, true), Decision::approved);
  EXPECT_FALSE(gui::frame_decision(false, false, false));
  EXPECT_STREQ(gui::heading_text(true), "Approve deletion roots change");
  EXPECT_STREQ(gui::approve_text(false), "Approve change");
  EXPECT_EQ(gui::value_text(std::nullopt), "<missing>");
  EXPECT_EQ(gui::value_text(Document::parse(R"({"a":1})")), "{\n  \"a\": 1\n}");
}

TEST(ApprovalWindow, UnavailableWithoutADisplay) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::_exit(code_of(gui::ask_approval_in_window(sample_view(false))));
  }
  // Code 1, not 3: a window that cannot open is not reported as a refusal by the user.
  EXPECT_EQ(wait_code(pid), 1);
}

TEST(ApprovalWindow, EscapeDeclinesAndTheApproveButtonApproves) {
  XServer x;
  if (!x.up()) GTEST_SKIP() << "Xvfb could not start";
  auto shot = fs::path(DORV_TEST_BINARY_DIR) / "approval-window.ppm";
  pid_t pid = open_window(x.display(), false, shot.string());
  auto id = find_window(x.display());
  ASSERT_FALSE(id.empty());
  // The window can be found before it has drawn or started handling input, hence the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(send_until_done(x.display(), pid, "windowfocus --sync " + id + " key Escape"), 3);
  // Checked after the child has exited, so the screenshot is no longer being written.
  EXPECT_TRUE(fs::exists(shot));
  std::printf("approval window screenshot: %s\n", shot.c_str());

  pid = open_window(x.display(), false);
  id = find_window(x.display());
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The position is relative to the window and must fall on the approve button, so a layout change
  // may require new numbers.
  EXPECT_EQ(send_until_done(x.display(), pid, "mousemove --window " + id + " 110 72 click 1"), 0);
}

TEST(ApprovalWindow, EnterActivatesTheFocusedCancelButton) {
  XServer x;
  if (!x.up()) GTEST_SKIP() << "Xvfb could not start";
  pid_t pid = open_window(x.display(), true);
  auto id = find_window(x.display());
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // No key moves the focus first, so this shows that Enter alone in a new window declines.
  EXPECT_EQ(send_until_done(x.display(), pid, "windowfocus --sync " + id + " key Return"), 3);
}

TEST(ApprovalWindow, ClosingTheWindowDeclines) {
  XServer x;
  if (!x.up()) GTEST_SKIP() << "Xvfb could not start";
  pid_t pid = open_window(x.display(), true);
  auto id = find_window(x.display());
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdo(x.display(), "windowclose " + id);
  int code = wait_code(pid);
  // windowclose destroys the window; GLFW then ends the loop or the process loses its window.
  EXPECT_NE(code, 0);
}
