#include "entry/hot_reload.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv::hot_reload;

namespace {
struct Dir : dorv::test::TempDir {
  Dir() : dorv::test::TempDir("dorv-hot") {}
};
using dorv::test::slurp;
}  // namespace

TEST(HotReload, MovesAsideAndPutsACopyBack) {
  Dir d;
  auto exe = d.path() / "dorv";
  std::ofstream(exe) << "image";
  fs::permissions(exe, fs::perms::owner_all);
  auto out = unlock_exe_at(exe, 77);
  ASSERT_EQ(out.kind, UnlockOutcome::Kind::moved);
  EXPECT_EQ(out.aside, d.path() / "dorv.old.77");
  EXPECT_EQ(slurp(exe), "image");
  EXPECT_EQ(slurp(out.aside), "image");
  EXPECT_TRUE((fs::status(exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST(HotReload, TheAsideIsTheOriginalAndTheCopyKeepsItsTimes) {
  // The running process's own file takes the aside name (a process keeps its inode), and the
  // copy at the path has the original's modification time, which the cached image hash is keyed
  // by: a fresh time would cost a full hash of the executable at every launch.
  Dir d;
  auto exe = d.path() / "dorv";
  std::ofstream(exe) << "image";
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(exe, old_time);
  struct stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  auto out = unlock_exe_at(exe, 78);
  ASSERT_EQ(out.kind, UnlockOutcome::Kind::moved);
  struct stat aside {
  }, fresh{};
  ASSERT_EQ(::stat(out.aside.c_str(), &aside), 0);
  ASSERT_EQ(::stat(exe.c_str(), &fresh), 0);
  EXPECT_EQ(aside.st_ino, before.st_ino);
  EXPECT_NE(fresh.st_ino, before.st_ino);
  EXPECT_EQ(fs::last_write_time(exe), old_time);
  EXPECT_FALSE(fs::exists(d.path() / "dorv.new.78"));
}

TEST(HotReload, ThePathNeverGoesMissingWhileAnotherProcessUnlocks) {
  // Hook calls start the program by its path at any moment; one unlocking launch must never make
  // them fail to find it.
  Dir d;
  auto exe = d.path() / "dorv";
  std::ofstream(exe) << std::string(1 << 16, 'x');
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat st {};
      if (::stat(exe.c_str(), &st) != 0) ++missing;
    }
  });
  for (std::uint32_t i = 0; i < 200; ++i)
    ASSERT_EQ(unlock_exe_at(exe, i).kind, UnlockOutcome::Kind::moved);
  done = true;
  watcher.join();
  EXPECT_EQ(missing, 0);
}

TEST(HotReload, AFailedMoveLeavesTheExecutableInPlace) {
  Dir d;
  auto exe = d.path() / "dorv";
  std::ofstream(exe) << "image";
  // The aside name is taken by a folder: the rename fails, the copy of our own goes away.
  fs::create_directories(aside_path(exe, 5) / "occupied");
  EXPECT_EQ(unlock_exe_at(exe, 5).kind, UnlockOutcome::Kind::failed);
  EXPECT_EQ(slurp(exe), "image");
  EXPECT_FALSE(fs::exists(d.path() / "dorv.new.5"));
  // A file of that temporary name that we did not make stays, and nothing moves.
  std::ofstream(d.path() / "dorv.new.6") << "not ours";
  EXPECT_EQ(unlock_exe_at(exe, 6).kind, UnlockOutcome::Kind::skipped);
  EXPECT_EQ(slurp(d.path() / "dorv.new.6"), "not ours");
  EXPECT_EQ(slurp(exe), "image");
}

TEST(HotReload, RemovesOnlyIdleAsideCopiesOfThisName) {
  Dir d;
  for (auto name : {"dorv.old.1", "dorv.old.22", "dorv.old.4.old.5", "dorv.old-notes",
                    "dorv.old.4.old.", "dorv.old.x.old.5", "gh.old.3", "dorv"})
    std::ofstream(d.path() / name) << "x";
  // A running process's image is kept.
  fs::copy_file("/bin/sleep", d.path() / "dorv.old.9");
  pid_t child = ::fork();
  if (child == 0) {
    ::execl((d.path() / "dorv.old.9").c_str(), "sleep", "30", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    auto t = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
    if (!ec && t.filename() == "dorv.old.9") break;
    ::usleep(10'000);
  }
  EXPECT_EQ(remove_old_exe_copies(d.path(), "dorv"), 3u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(fs::exists(d.path() / "dorv.old.1"));
  EXPECT_FALSE(fs::exists(d.path() / "dorv.old.22"));
  EXPECT_FALSE(fs::exists(d.path() / "dorv.old.4.old.5"));
  for (auto name :
       {"dorv.old.9", "dorv.old-notes", "dorv.old.4.old.", "dorv.old.x.old.5", "gh.old.3", "dorv"})
    EXPECT_TRUE(fs::exists(d.path() / name)) << name;
}

TEST(HotReload, RuntimeFolderIsLeftAlone) {
  EXPECT_TRUE(exe_in_runtime_dir("/h/.dorv/runtime/2.8/dorv", "/h"));
  EXPECT_FALSE(exe_in_runtime_dir("/h/.dorv/runtimes/dorv", "/h"));
  EXPECT_FALSE(exe_in_runtime_dir("/usr/bin/dorv", "/h"));
}

TEST(HotReload, NoUnlockVariableEvenEmptyStopsEverything) {
  // The test binary itself would be moved otherwise.
  ::setenv("DORV_NO_UNLOCK", "", 1);
  auto before = fs::read_symlink("/proc/self/exe");
  unlock_running_exe();
  EXPECT_EQ(fs::read_symlink("/proc/self/exe"), before);
  EXPECT_FALSE(fs::exists(before.string() + ".old.0"));
  ::unsetenv("DORV_NO_UNLOCK");
}

TEST(HotReload, RunningExecutableIsUnlockedAndItsPathKept) {
  // A copy of this test binary unlocks itself in a child; the installed path keeps a runnable
  // file and the child still names it as its own path.
  Dir d;
  auto self = fs::read_symlink("/proc/self/exe");
  auto exe = d.path() / "dorv";
  fs::copy_file(self, exe);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::unsetenv("DORV_NO_UNLOCK");
    ::setenv("DORV_HOT_RELOAD_CHILD", "1", 1);
    ::execl(exe.c_str(), "dorv", "--gtest_filter=HotReload.ChildUnlocks", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("current=" + exe.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("running=" + exe.string() + ".old."), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE((fs::status(exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST(HotReload, AProcessRunningFromAnAsideFileLeavesItAlone) {
  // Re-run by its own image, the program runs from `dorv.old.<n>`; unlocking that would leave a
  // `dorv.old.<n>.old.<m>` that nothing removes.
  Dir d;
  auto exe = d.path() / "dorv.old.41";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("DORV_NO_UNLOCK");
    ::setenv("DORV_HOT_RELOAD_CHILD", "1", 1);
    ::execl(exe.c_str(), "dorv", "--gtest_filter=HotReload.ChildUnlocks", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"dorv.old.41"});
}

TEST(HotReload, ChildUnlocks) {
  if (!std::getenv("DORV_HOT_RELOAD_CHILD")) GTEST_SKIP() << "runs only as the child above";
  unlock_running_exe();
  std::printf("current=%s\nrunning=%s\n", current_exe_path().c_str(),
              fs::read_symlink("/proc/self/exe").c_str());
}
