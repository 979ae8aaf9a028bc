/*
 * Runs the size cap of the trash folder against real files in temporary folders. The tests build
 * entries with chosen times, call trash_cap_pass with a cap and a fixed clock, and compare its
 * report with what is left on disk and in the audit log. Entries must go oldest first, and the
 * audit line must be written before the removal. Links must never lead a removal out of the trash,
 * even when they appear during the pass. trash_cap_lines then turns the report into log text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "gc/daemon/gc_service/trash_cap.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::daemon::gc_service;
using dorv::test::ScopedEnv;
using dorv::test::TempDir;
using dorv::test::TempHome;

// Handed to each pass as the current time, so ages are exact and do not depend on the real clock.
constexpr std::int64_t kNow = 1'800'000'000;

// Sets the time of a link itself and not of its target. It returns void because ASSERT_EQ needs
// that, and a failure leaves only this helper.
void set_mtime(const fs::path& p, std::int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A trash entry of `bytes` bytes trashed at `time`, by its marker or by the folder itself.
fs::path entry(const fs::path& trash, const std::string& name, std::size_t bytes, std::int64_t time,
               bool marker = true) {
  fs::path e = trash / name;
  dorv::test::write_file(e / "data" / "f.bin", std::string(bytes, 'x'));
  if (marker) {
    dorv::test::write_file(e / ".dorv-rm.json", "{}");
    set_mtime(e / ".dorv-rm.json", time);
    // Must come after the files are written, since creating the marker inside the folder changes
    // the folder's own time.
    set_mtime(e, kNow - 100);  // the folder looks young: the marker must decide
  } else {
    set_mtime(e, time);
  }
  return e;
}

// Matches the whole quoted path, so a line for a file below the entry, or for a longer name, does
// not count.
std::size_t audit_lines_for(const fs::path& log, const fs::path& p) {
  std::string text = dorv::test::slurp(log);
  std::size_t n = 0;
  for (std::size_t at = 0;
       (at = text.find("\"path\":\"" + p.string() + "\"", at)) != std::string::npos; ++at)
    ++n;
  return n;
}

// Members are initialised in the order declared: home must precede trash, and state must precede
// state_env and audit. Only the home folder is made canonical, because the trash below it does not
// exist until SetUp.
struct TrashFixture : ::testing::Test {
  TempHome home;
  TempDir state{"dorv-state"};
  ScopedEnv state_env{"DORV_DAEMON_STATE_DIR", state.path().string()};
  fs::path trash = fs::canonical(home.path()) / ".dorv" / "trash";
  fs::path audit = state.path() / "gc-audit.jsonl";
  void SetUp() override { fs::create_directories(trash); }
};

TEST_F(TrashFixture, EvictsOldestFirstUntilUnderCapAndAuditsEach) {
  // Order by marker time, then by path for equal times; the marker beats the folder's own time.
  auto a = entry(trash, "a", 100, kNow - 9000);
  auto b = entry(trash, "b", 100, kNow - 9000);
  // Without a marker the folder's own time counts, which places c between b and d.
  auto c = entry(trash, "c", 100, kNow - 8000, /*marker=*/false);
  auto d = entry(trash, "d", 100, kNow - 7200);
  auto r = trash_cap_pass(trash, 250, kNow);
  EXPECT_TRUE(r.failures.empty());
  // Three entries hold 100 bytes plus a 2-byte marker and c holds 100, so the total is 406.
  // Removing a leaves 304, still above 250; removing b leaves 202, and the pass stops.
  EXPECT_EQ(r.total_bytes, 3 * (100 + 2) + 100);
  EXPECT_EQ(r.evicted, 2u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));
  EXPECT_TRUE(fs::exists(d));
  EXPECT_EQ(audit_lines_for(audit, a), 1u);
  EXPECT_EQ(audit_lines_for(audit, b), 1u);
  EXPECT_NE(dorv::test::slurp(audit).find("\"site\":\"gc.trash-cap\""), std::string::npos);
  EXPECT_EQ(audit_lines_for(audit, c), 0u);
  auto lines = trash_cap_lines(r, 250);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "trash: over trash.max_bytes (406 > 250); evicted 2 oldest entries (0.0 GB)");
}

TEST_F(TrashFixture, LeavesTheTrashAloneAtCapWhenYoungOrOff) {
  // 98 bytes plus the 2-byte marker make 100, so the two entries come to exactly 200.
  auto a = entry(trash, "a", 98, kNow - 9000);
  entry(trash, "young", 98, kNow - 3540);  // 59 minutes
  EXPECT_EQ(trash_cap_pass(trash, 200, kNow).evicted, 0u) << "total equal to the cap";
  EXPECT_EQ(trash_cap_pass(trash, 0, kNow).evicted, 0u) << "a cap of 0 turns the sweep off";
  // The oldest entry 59 minutes old stops the selection at once.
  TempDir other{"dorv-trash2"};
  entry(other.path(), "old-young", 98, kNow - 3540);
  // 3599 seconds is one second short of an hour, so this entry is also too young although the
  // total of 200 is far above the cap of 1.
  entry(other.path(), "older-young", 98, kNow - 3599);
  EXPECT_EQ(trash_cap_pass(other.path(), 1, kNow).evicted, 0u);
  EXPECT_TRUE(trash_cap_lines(trash_cap_pass(other.path(), 1, kNow), 1).empty());
  EXPECT_TRUE(fs::exists(a));
  // Nothing was selected, so the audit log was not even created.
  EXPECT_FALSE(fs::exists(audit));
}

TEST_F(TrashFixture, NeverFollowsLinksOutOfTheTrash) {
  TempDir outside{"dorv-outside"};
  dorv::test::write_file(outside.path() / "keep.txt", std::string(1000, 'k'));
  // Older than the real entry, so a pass that treated the link's target as an entry would pick it
  // first.
  set_mtime(outside.path(), kNow - 99999);
  fs::create_directory_symlink(outside.path(), trash / "link");
  auto a = entry(trash, "a", 10, kNow - 9000);
  // A link inside an entry is removed as a link, its target stays.
  fs::create_directory_symlink(outside.path(), a / "inner-link");
  // Adding the inner link changed the folder's own time, but the marker still dates the entry at
  // 9000 seconds, so it remains old enough.
  auto r = trash_cap_pass(trash, 1, kNow);
  EXPECT_EQ(r.evicted, 1u);
  // The file's 10 bytes and the marker's 2 make 12; a link's size is the length of the path it
  // stores.
  EXPECT_EQ(r.total_bytes, 12u + outside.path().string().size())
      << "the top-level link is never measured; the inner link counts its own size";
  EXPECT_TRUE(fs::is_symlink(trash / "link"));
  EXPECT_EQ(dorv::test::slurp(outside.path() / "keep.txt").size(), 1000u);
}

TEST_F(TrashFixture, AnEntryGoneBeforeRemovalIsNeitherCountedNorAFailure) {
  auto a = entry(trash, "a", 10, kNow - 9000);
  auto b = entry(trash, "b", 10, kNow - 8000);
  // The sizes are cached: remove one behind the sweep's back between two passes.
  EXPECT_EQ(trash_cap_pass(trash, 1000, kNow).evicted, 0u);
  fs::remove_all(a);
  // The pass may still hold a size for a, but finds it gone. Only b counts as evicted.
  auto r = trash_cap_pass(trash, 1, kNow);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.evicted, 1u);
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(TrashFixture, AnUnwritableAuditLogRefusesTheRemoval) {
  // The state folder would lie below f.bin, which is a regular file, so the log cannot be created
  // there. Without its audit line the removal must not start.
  ScopedEnv bad{"DORV_DAEMON_STATE_DIR", (trash / "a" / "data" / "f.bin" / "x").string()};
  auto a = entry(trash, "a", 10, kNow - 9000);
  auto r = trash_cap_pass(trash, 1, kNow);
  EXPECT_EQ(r.evicted, 0u);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_TRUE(fs::exists(a / "data" / "f.bin"));
  auto lines = trash_cap_lines(r, 1);
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, because the error text that follows is not fixed by this test.
  EXPECT_TRUE(lines[0].starts_with("trash: could not remove " + a.string() + ": ")) << lines[0];
}

TEST_F(TrashFixture, AnEntrySwappedForALinkDuringTheSweepLeavesTheOutsideAlone) {
  TempDir outside{"dorv-outside"};
  dorv::test::write_file(outside.path() / "keep.txt", "precious");
  auto a = entry(trash, "a", 10, kNow - 9000);
  auto b = entry(trash, "b", 10, kNow - 8000);
  // One entry is replaced by a link out, the other has its inner folder replaced, both after
  // the checks and the audit line.
  trash_cap_pass(trash, 1, kNow, [&](const fs::path& p) {
    // The callback runs for each entry between its audit line and its removal, so the swap happens
    // after the checks have passed.
    if (p == a) {
      fs::remove_all(a);
      fs::create_directory_symlink(outside.path(), a);
    } else {
      fs::remove_all(p / "data");
      fs::create_directory_symlink(outside.path(), p / "data");
    }
  });
  EXPECT_EQ(dorv::test::slurp(outside.path() / "keep.txt"), "precious");
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  EXPECT_EQ(audit_lines_for(audit, a), 1u);
  EXPECT_EQ(audit_lines_for(audit, b), 1u);
  EXPECT_FALSE(fs::exists(b)) << "the real entry is removed with the link inside it";
}

TEST(TrashCapLines, EndingsAndGigabytes) {
  // 1610612736 is 1.5 times 2^30, so a GB here is 1024^3 bytes. A count of 1 selects the singular
  // word.
  TrashCapReport one{{}, 5, 1, 1610612736};
  EXPECT_EQ(trash_cap_lines(one, 4)[0],
            "trash: over trash.max_bytes (5 > 4); evicted 1 oldest entry (1.5 GB)");
}

}  // namespace
