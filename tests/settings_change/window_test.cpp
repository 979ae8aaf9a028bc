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

class XServer {
 public:
  XServer() {
    for (int n = 150 + ::getpid() % 200; n < 400; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      display_ = ":" + std::to_string(n);
      pid_ = ::fork();
      if (pid_ == 0) {
        ::execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                 "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      auto sock = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 100 && !fs::exists(sock); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fs::exists(sock)) return;
      stop();
    }
  }
  ~XServer() { stop(); }
  bool up() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string display_;
  pid_t pid_ = -1;
};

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

// Runs the window in a child on `display`; returns the child's pid.
pid_t open_window(const std::string& display, bool roots, const std::string& screenshot = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    gui::WindowHooks hooks;
    if (!screenshot.empty())
      hooks.after_frame = [&](int frame) {
        if (frame == 2) gui::save_framebuffer_ppm(screenshot);
      };
    ::_exit(code_of(gui::ask_approval_in_window(sample_view(roots), hooks)));
  }
  return pid;
}

int wait_code(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

std::string find_window(const std::string& display) {
  return run("DISPLAY=" + display + " timeout 10 xdotool search --sync --name '" +
             std::string(gui::kWindowTitle) + "' 2>/dev/null | head -1");
}

void xdo(const std::string& display, const std::string& args) {
  run("DISPLAY=" + display + " xdotool " + args + " 2>/dev/null");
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
  auto shot = fs::path(DORV_TEST_BINARY_DIR) / "approval-window.ppm";
  pid_t pid = open_window(x.display(), false, shot.string());
  auto id = find_window(x.display());
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  xdo(x.display(), "windowfocus --sync " + id + " key Escape");
  EXPECT_EQ(wait_code(pid), 3);
  EXPECT_TRUE(fs::exists(shot));
  std::printf("approval window screenshot: %s\n", shot.c_str());

  pid = open_window(x.display(), false);
  id = find_window(x.display());
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  xdo(x.display(), "mousemove --window " + id + " 110 72 click 1");
  EXPECT_EQ(wait_code(pid), 0);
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
