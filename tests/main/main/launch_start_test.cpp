#include "main/main/launch_start.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(LaunchStart, VerboseLaunchReportsItsLogFile) {
  char tmpl[] = "/tmp/dorv-launch-start-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::setenv("HOME", base.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("DORV_VERBOSE_LOG_DIR");
    ::setenv("DORV_DAEMON_STATE_DIR", (base / "state").c_str(), 1);
    ::setenv("DORV_NO_UNLOCK", "1", 1);
    ::setenv("VANTOR_API_NO_CRASH_HANDLER", "1", 1);
    dorv::main::launch_start({.verbose = true, .set_title = false});
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto dir = base / ".dorv" / "state" / "verbose";
  EXPECT_TRUE(err.starts_with("[dorv] verbose log: " + dir.string() + "/dorv-")) << err;
  EXPECT_NE(err.find(".log\n[dorv] pid " + std::to_string(pid) + "\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(base / "state" / "crashes"));
  fs::remove_all(base);
}
