#include "verbose_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace dorv::verbose_log;

TEST(VerboseLog, NamesAreUniquePerMillisecondAndProcess) {
  char tmpl[] = "/tmp/dorv-verbose-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  auto dir = base / "a" / "b";  // missing nested folders are created
  auto first = open_log_file_in(dir, 1000, 42);
  auto second = open_log_file_in(dir, 1000, 42);
  auto other_pid = open_log_file_in(dir, 1000, 43);
  ASSERT_TRUE(first && second && other_pid);
  EXPECT_EQ(first->filename(), "dorv-1000-42.log");
  EXPECT_EQ(second->filename(), "dorv-1000-42-1.log");
  EXPECT_EQ(other_pid->filename(), "dorv-1000-43.log");
  struct stat st {};
  ::stat(first->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_line("trace one");
  close_sink();
  std::ifstream in(*other_pid);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "trace one\n");

  for (int n = 2; n <= 99; ++n) std::ofstream(dir / ("dorv-1000-42-" + std::to_string(n) + ".log"));
  auto full = open_log_file_in(dir, 1000, 42);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "could not allocate unique verbose log file");
  EXPECT_FALSE(has_sink());
  fs::remove_all(base);
}

TEST(VerboseLog, FolderFromTheVariable) {
  char tmpl[] = "/tmp/dorv-verbose-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  ::setenv("DORV_VERBOSE_LOG_DIR", (base / "x" / "y").c_str(), 1);
  auto p = open_log_file();
  ::unsetenv("DORV_VERBOSE_LOG_DIR");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->parent_path(), base / "x" / "y");
  EXPECT_TRUE(p->filename().string().ends_with("-" + std::to_string(::getpid()) + ".log"));
  close_sink();
  start_clock();
  EXPECT_GE(elapsed_secs(), 0.0);
  fs::remove_all(base);
}

#include <sys/wait.h>

#include "main/launch_start.hpp"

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
