#include "gc/daemon/gc_service/keep_file.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace dorv::daemon::gc_service {
namespace {

namespace fs = std::filesystem;

// Many processes pinning at once never lose a pin: each read-modify-write holds the lock file,
// so GC never deletes a path its user kept.
TEST(KeepPins, ConcurrentPinsFromManyProcessesAreAllKept) {
  test::TempDir dir;
  const fs::path keep = dir.path() / "dorv" / "gc-keep.json";
  constexpr int kProcs = 8, kEach = 12;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        auto r = add_gc_keep_path(keep, "/w/p" + std::to_string(p) + "-" + std::to_string(i), true);
        if (!r || !*r) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto pins = load_gc_keep(keep);
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->size(), static_cast<std::size_t>(kProcs * kEach));
  EXPECT_TRUE(is_path_kept(pins, "/w/p3-7"));

  // A release changes the set once; a second release of the same text is no change.
  auto released = add_gc_keep_path(keep, "/w/p3-7", false);
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_TRUE(*released);
  released = add_gc_keep_path(keep, "/w/p3-7", false);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
}

// A keep file that cannot be read is never overwritten by a change: its pins are not lost.
TEST(KeepPins, AnUnreadableFileRefusesChangesAndStaysAsItWas) {
  test::TempDir dir;
  const fs::path keep = dir.path() / "gc-keep.json";
  test::write_file(keep, "{\"paths\": [\"/w/a\"");
  auto r = add_gc_keep_path(keep, "/w/b", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), keep.string() + " is unreadable; fix or remove it first");
  EXPECT_EQ(test::slurp(keep), "{\"paths\": [\"/w/a\"");
}

}  // namespace
}  // namespace dorv::daemon::gc_service
