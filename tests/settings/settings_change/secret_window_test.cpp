// The masked credential window of askpass, driven for real under Xvfb with xdotool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "settings/settings_change/gui.hpp"
#include "test_support/xserver.hpp"

using namespace dorv::settings_change;

namespace {

constexpr const char* kTitle = "Git/SSH/sudo authentication credential";

std::string shell(const std::string& cmd) {
  return dorv::test::shell_output(cmd);
}

struct Reply {
  int code = -1;  // 0 answered, 3 cancelled, 1 unavailable
  std::string answer;
};

// The window in a child; `keys` typed into it once it shows.
Reply ask_and_type(const std::string& display, const std::string& keys) {
  // The child's only way back to the parent: the answer is too long for an exit status.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("DISPLAY", display.c_str(), 1);
    std::string answer;
    auto r = gui::ask_secret_in_window(
        kTitle, "Password for git@example:", std::chrono::seconds(60), answer);
    // The result travels as code, colon, answer, so a typed hunter2 arrives as 0:hunter2.
    std::string out = std::to_string(r == gui::SecretReply::answered    ? 0
                                     : r == gui::SecretReply::cancelled ? 3
                                                                        : 1) +
                      ":" + answer;
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // With --sync xdotool waits for a window of this title to appear, and timeout bounds that wait.
  // An empty id means none showed, and then no keys are sent.
  std::string id = shell("DISPLAY=" + display + " timeout 60 xdotool search --sync --name '" +
                         kTitle + "' 2>/dev/null | head -1");
  if (!id.empty()) {
    // The first frames take the keyboard focus into the field; give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shell("DISPLAY=" + display + " timeout 20 xdotool windowfocus --sync " + id + " " + keys +
          " 2>/dev/null");
  }
  // Reading ends when the child exits and its write end closes. The parent has to close its own
  // copy first, or this loop would never see the end.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // Splitting at the first colon keeps an answer that holds colons whole. Without a colon the
  // child ended before it reported, and the default code -1 matches none of the expected results.
  auto colon = got.find(':');
  if (colon == std::string::npos) return {};
  return {std::stoi(got.substr(0, colon)), got.substr(colon + 1)};
}

}  // namespace

TEST(SecretWindow, UnavailableWithoutADisplay) {
  // The variables are removed in a child, so the other tests keep their environment.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::string answer;
    ::_exit(gui::ask_secret_in_window(kTitle, "p", std::chrono::seconds(5), answer) ==
                    gui::SecretReply::unavailable
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal fails here too, not just one with a nonzero exit code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SecretWindow, TypedValueComesBackAndEscapeCancels) {
  dorv::test::XServer x;
  if (!x.up()) GTEST_SKIP() << "Xvfb could not start";
  if (shell("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  Reply typed = ask_and_type(x.display(), "key --delay 40 h u n t e r 2 Return");
  EXPECT_EQ(typed.code, 0);
  EXPECT_EQ(typed.answer, "hunter2");
  Reply cancelled = ask_and_type(x.display(), "key Escape");
  EXPECT_EQ(cancelled.code, 3);
  EXPECT_EQ(cancelled.answer, "");
}
