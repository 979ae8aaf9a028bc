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
#include <tuple>
#include <utility>

#include "settings/settings_change/gui.hpp"
#include "test_support/xserver.hpp"

using namespace dorv::settings_change;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  return dorv::test::shell_output(cmd);
}

using dorv::test::XServer;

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

int code_of(Decision d) {
  return d == Decision::approved ? 0 : d == Decision::declined ? 3 : 1;
}

// A private directory for one test's marker files, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dorv-window-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Runs the window in a child on `display`; returns the child's pid. Once the window has drawn
// its first frames (and taken the screenshot, when asked) the child creates `ready`.
pid_t open_window(const std::string& display, bool roots, const fs::path& ready,
                  const std::string& screenshot = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    gui::WindowHooks hooks;
    hooks.after_frame = [&](int frame) {
      if (frame != 2) return;
      if (!screenshot.empty()) gui::save_framebuffer_ppm(screenshot);
      if (std::FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    };
    ::_exit(code_of(gui::ask_approval_in_window(sample_view(roots), hooks)));
  }
  return pid;
}

// The child's exit code; -3 when it still runs after `wait` (the caller may retry its input),
// -2 when it had to be killed after `wait` with `kill_late`.
int wait_code(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(60),
              bool kill_late = true) {
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + wait;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!kill_late) return -3;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

// Waits until the window has drawn its first frames, so input is not sent into a window that
// has no buttons yet. False when the child ended first or the bound passed.
bool wait_ready(pid_t pid, const fs::path& ready) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    if (fs::exists(ready)) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void xdo(const std::string& display, const std::string& args) {
  run("DISPLAY=" + display + " timeout 20 xdotool " + args + " 2>/dev/null");
}

// Sends `args` until the window's process ends (a loaded machine may drop an event).
int send_until_done(const std::string& display, pid_t pid, const std::string& args) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    xdo(display, args);
    int code = wait_code(pid, std::chrono::seconds(3), false);
    if (code != -3) return code;
  }
  return wait_code(pid);
}

std::string find_window(const std::string& display) {
  return run("DISPLAY=" + display + " timeout 60 xdotool search --sync --name '" +
             std::string(gui::kWindowTitle) + "' 2>/dev/null | head -1");
}

// Opens the window and waits until it can take input; returns the child's pid and window id.
std::pair<pid_t, std::string> shown_window(const std::string& display, bool roots,
                                           const TempDir& dir, const std::string& screenshot = "") {
  static int windows = 0;
  auto ready = dir.path / ("ready-" + std::to_string(++windows));
  pid_t pid = open_window(display, roots, ready, screenshot);
  std::string id = find_window(display);
  if (id.empty() || !wait_ready(pid, ready)) {
    wait_code(pid, std::chrono::milliseconds(0));
    return {-1, ""};
  }
  return {pid, id};
}

}  // namespace

TEST(ApprovalWindowLogic, DecisionsAndTexts) {
  EXPECT_EQ(gui::frame_decision(false, true, true), Decision::declined);
  EXPECT_EQ(gui::frame_decision(true, false, true), Decision::declined);
  EXPECT_EQ(gui::frame_decision(false, false, true), Decision::approved);
  EXPECT_FALSE(gui::frame_decision(false, false, false));
  EXPECT_STREQ(gui::heading_text(true), "Approve deletion roots change");
  EXPECT_STREQ(gui::approve_text(false), "Approve change");
  EXPECT_EQ(gui::value_text(std::nullopt), "<missing>");
  EXPECT_EQ(gui::value_text(Document::parse(R"({"a":1})")), "{\n  \"a\": 1\n}");
  // A value holding bytes that are not UTF-8 is still shown, never as an empty text.
  Document odd = Document::object();
  odd["path"] = std::string(
      "/tmp/a\xff\xfe"
      "b");
  EXPECT_EQ(gui::value_text(odd),
            "{\n  \"path\": \"/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\"\n}");
}

TEST(ApprovalWindow, UnavailableWithoutADisplay) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::_exit(code_of(gui::ask_approval_in_window(sample_view(false))));
  }
  EXPECT_EQ(wait_code(pid), 1);
}

TEST(ApprovalWindow, EscapeDeclinesAndTheApproveButtonApproves) {
  XServer x;
  if (!x.up()) GTEST_SKIP() << "Xvfb could not start";
  TempDir dir;
  auto shot = fs::path(DORV_TEST_BINARY_DIR) / "approval-window.ppm";
  std::error_code ec;
  fs::remove(shot, ec);  // a screenshot of an earlier run proves nothing
  auto [pid, id] = shown_window(x.display(), false, dir, shot.string());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(send_until_done(x.display(), pid, "windowfocus --sync " + id + " key Escape"), 3);
  EXPECT_TRUE(fs::exists(shot));
  std::printf("approval window screenshot: %s\n", shot.c_str());

  std::tie(pid, id) = shown_window(x.display(), false, dir);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(send_until_done(x.display(), pid, "mousemove --window " + id + " 110 72 click 1"), 0);
}

TEST(ApprovalWindow, EnterActivatesTheFocusedCancelButton) {
  XServer x;
  if (!x.up()) GTEST_SKIP() << "Xvfb could not start";
  TempDir dir;
  auto [pid, id] = shown_window(x.display(), true, dir);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(send_until_done(x.display(), pid, "windowfocus --sync " + id + " key Return"), 3);
}

TEST(ApprovalWindow, ClosingTheWindowDeclines) {
  XServer x;
  if (!x.up()) GTEST_SKIP() << "Xvfb could not start";
  TempDir dir;
  auto [pid, id] = shown_window(x.display(), true, dir);
  ASSERT_GT(pid, 0);
  xdo(x.display(), "windowclose " + id);
  int code = wait_code(pid);
  // windowclose destroys the window; GLFW then ends the loop or the process loses its window.
  EXPECT_NE(code, 0);
}
