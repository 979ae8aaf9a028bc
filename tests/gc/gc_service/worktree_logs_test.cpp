// The stray worktree logs: which move, how names clash, and how the archive expires.
#include "gc/daemon/gc_service/worktree_logs.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include "test_support/temp_dir.hpp"

namespace dorv::daemon::gc_service {
namespace {

namespace fs = std::filesystem;

// Every mtime below is an offset from this fixed clock, which is also passed as the current time,
// so no age depends on when the test runs.
constexpr std::int64_t kNow = 1'700'000'000;

// Sparse past the first byte: the archive counts apparent sizes, and the disk is shared.
void file(const fs::path& p, std::int64_t mtime, std::size_t bytes = 1) {
  fs::create_directories(p.parent_path());
  test::write_file(p, "x");
  fs::resize_file(p, bytes);
  // The write and the resize both touch the mtime, so it has to be set last.
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ::lutimes(p.c_str(), tv);
}

TEST(WorktreeLogs, MovesOldStrayLogsAndNumbersClashes) {
  test::TempDir dir;
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (dir.path() / "state").string());
  auto root = dir.path() / ".dorv" / "worktrees";
  auto archive = worktree_log_archive_dir(root);
  EXPECT_EQ(archive, dir.path() / ".dorv" / "logs" / "worktrees");
  file(root / "young.log", kNow - 3599);
  // The age limit is inclusive: 3600 seconds moves, 3599 stays.
  file(root / "run.log", kNow - 3600);
  // This file and the next are old enough to move, so only their names hold them back: the suffix
  // is case-sensitive and must end the name.
  file(root / "run.LOG", kNow - 9000);
  file(root / "run.log.txt", kNow - 9000);
  fs::create_directories(root / "x.log");
  // With run.log and run.log.1 both taken, the moved log gets the next free number, 2.
  file(archive / "run.log", kNow - 10);
  file(archive / "run.log.1", kNow - 10);
  auto r = archive_stray_worktree_logs(root, archive, kNow);
  EXPECT_EQ(r.moved, 1u);
  EXPECT_TRUE(fs::exists(archive / "run.log.2"));
  EXPECT_TRUE(fs::exists(root / "young.log"));
  EXPECT_TRUE(fs::exists(root / "run.LOG"));
  EXPECT_TRUE(fs::exists(root / "run.log.txt"));
  EXPECT_TRUE(fs::is_directory(root / "x.log"));
}

TEST(WorktreeLogs, ExpiresByAgeThenBySizeOldestFirst) {
  test::TempDir dir;
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (dir.path() / "state").string());
  auto archive = dir.path() / "logs" / "worktrees";
  // Exactly seven days is kept; one second more expires.
  file(archive / "week.log", kNow - 604800);
  file(archive / "old.log", kNow - 604801);
  // A missing root moves nothing, yet the archive is still expired.
  auto r = archive_stray_worktree_logs(dir.path() / "missing", archive, kNow);
  EXPECT_EQ(r.expired, 1u);
  EXPECT_FALSE(fs::exists(archive / "old.log"));
  EXPECT_TRUE(fs::exists(archive / "week.log"));
  // 300 MiB of young files: the oldest go until the total fits.
  const std::size_t mib = 1 << 20;
  for (int i = 0; i < 3; ++i)
    file(archive / ("big" + std::to_string(i)), kNow - 100 + i, 100 * mib);
  r = archive_stray_worktree_logs(dir.path() / "missing", archive, kNow);
  // With week.log gone 300 MiB remain, still too much; without big0 the 200 MiB left fit.
  EXPECT_EQ(r.expired, 2u);  // week.log (oldest) and big0
  EXPECT_EQ(r.expired_bytes, 1 + 100 * mib);
  EXPECT_TRUE(fs::exists(archive / "big1"));
  EXPECT_TRUE(fs::exists(archive / "big2"));
}

}  // namespace
}  // namespace dorv::daemon::gc_service
