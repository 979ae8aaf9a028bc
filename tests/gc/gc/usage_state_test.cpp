// The size verdicts beside the folders dorv fills: what the daemon writes, what a launch reads,
// and when it warns (fresh, over the current threshold, with the largest worktrees named).
#include "gc/gc/usage_state.hpp"

#include <gtest/gtest.h>

#include "gc/daemon/gc_service/keep_file.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::usage_state {
namespace {

namespace fs = std::filesystem;
// A fixed clock, so that the freshness limits can be tested to the second.
constexpr std::uint64_t kNow = 1'800'000'000;

TEST(UsageState, WrittenCompactAndReadStrictly) {
  test::TempDir tmp("usage");
  const auto file = tmp.path() / "x" / "tmp-size.json";
  // The folder x does not exist yet, so the write has to create it.
  ASSERT_TRUE(write_usage_state(file, {kNow, 10, UsageVerdict::over, 12}));
  // With the verdict over, the file also says that the byte count is a lower bound, which is why
  // the warning speaks of at least that much.
  EXPECT_EQ(test::slurp(file),
            "{\"checked_unix\":1800000000,\"warn_bytes\":10,\"state\":\"over\",\"bytes\":12,"
            "\"bytes_is_lower_bound\":true}");
  auto back = read_usage_state(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, 12u);
  // An unknown verdict carries no size: the 99 given here is not kept and reads back as zero.
  ASSERT_TRUE(write_usage_state(file, {kNow, 10, UsageVerdict::unknown, 99}));
  EXPECT_EQ(read_usage_state(file)->bytes, 0u);
  // Each text breaks one rule: an unknown state word, no state, a repeated key, a negative time,
  // cut-off JSON and an empty file. All of them count as having no verdict.
  for (const char* bad :
       {"{\"checked_unix\":1,\"warn_bytes\":1,\"state\":\"big\",\"bytes\":1}",
        "{\"checked_unix\":1,\"warn_bytes\":1,\"bytes\":1}",
        "{\"checked_unix\":1,\"checked_unix\":2,\"warn_bytes\":1,\"state\":\"over\",\"bytes\":1}",
        "{\"checked_unix\":-1,\"warn_bytes\":1,\"state\":\"over\",\"bytes\":1}", "[", ""}) {
    test::write_file(file, bad);
    EXPECT_FALSE(read_usage_state(file)) << bad;
  }
  // Strict does not mean fixed in layout: the order is free, an unknown key is ignored and the
  // lower-bound mark may be absent.
  test::write_file(file,
                   "{\"bytes\":3,\"state\":\"under\",\"x\":[],\"warn_bytes\":1,"
                   "\"checked_unix\":5}");
  EXPECT_TRUE(read_usage_state(file));
}

TEST(UsageState, TheWarningNeedsAFreshVerdictOverTheCurrentThreshold) {
  test::TempDir tmp("usage");
  const fs::path home = tmp.path();
  const std::uint64_t gib = 1ull << 30;
  const std::uint64_t limit = 10 * gib;  // tmp.warn_bytes default
  // Writes a verdict with the given time and size, then asks for the warning at the fixed clock.
  // No settings file exists yet, so the default threshold applies.
  auto warn = [&](std::uint64_t checked, std::uint64_t bytes, UsageVerdict v = UsageVerdict::over) {
    EXPECT_TRUE(write_usage_state(tmp_state_file(home), {checked, limit, v, bytes}));
    return tmp_size_warning_at(home, kNow);
  };
  const std::string want =
      "[dorv] warning: " + (home / ".dorv" / "tmp").string() +
      " holds at least 12.0 GiB, over tmp.warn_bytes (10.0 GiB); run `dorv gc prune all` to "
      "reclaim what is safe now, review the rest with `dorv gc list`, or raise tmp.warn_bytes "
      "in ~/.dorv/settings.json (0 disables)";
  // Both time limits are inclusive: six hours old and 300 seconds ahead still warn, while one
  // second beyond either does not.
  EXPECT_EQ(warn(kNow - 21600, 12 * gib), want);
  EXPECT_EQ(warn(kNow + 300, 12 * gib), want);
  EXPECT_FALSE(warn(kNow - 21601, 12 * gib));  // stale
  EXPECT_FALSE(warn(kNow + 301, 12 * gib));    // from the future
  EXPECT_FALSE(warn(kNow, limit));             // not past the threshold
  EXPECT_FALSE(warn(kNow, 12 * gib, UsageVerdict::unknown));
  // Measured under an older, higher threshold: the lower current one still warns.
  EXPECT_EQ(warn(kNow, 12 * gib, UsageVerdict::under), want);
  // Threshold 0 switches the warning off, and the refresh deletes the file.
  test::write_file(home / ".dorv" / "settings.json", "{\"tmp\":{\"warn_bytes\":0}}");
  // The file still holds the fresh 12 GiB from the last call, so the silence comes from the
  // setting alone.
  EXPECT_FALSE(tmp_size_warning_at(home, kNow));
  // A size the cap's walk just counted is taken as it is, without a second walk.
  ASSERT_TRUE(refresh_tmp_usage_cache(home, 10, kNow, 11));
  EXPECT_EQ(read_usage_state(tmp_state_file(home))->state, UsageVerdict::over);
  ASSERT_TRUE(refresh_tmp_usage_cache(home, 10, kNow, 10));
  EXPECT_EQ(read_usage_state(tmp_state_file(home))->state, UsageVerdict::under);
  EXPECT_EQ(read_usage_state(tmp_state_file(home))->bytes, 10u);
  ASSERT_TRUE(refresh_tmp_usage_cache(home, 0, kNow));
  EXPECT_FALSE(fs::exists(tmp_state_file(home)));
  EXPECT_TRUE(refresh_tmp_usage_cache(home, 0, kNow));  // already gone: no error
}

TEST(UsageState, TheWorktreeWarningNamesTheLargestWorktrees) {
  test::TempDir tmp("usage");
  const fs::path home = tmp.path();
  const auto root = worktrees_root(home);
  // Four folders of clearly different sizes, one more than the list of largest holds, so tiny must
  // drop out. The file in mid lies a level deeper, to show that sizes cover the whole subtree.
  test::write_file(root / "big" / "a.bin", std::string(3000, 'x'));
  test::write_file(root / "small" / "b.bin", std::string(1000, 'x'));
  test::write_file(root / "mid" / "deep" / "c.bin", std::string(2000, 'x'));
  test::write_file(root / "tiny" / "d.bin", "x");
  // A link to the largest folder must not appear as a second entry of 3000 bytes.
  fs::create_directory_symlink(root / "big", root / "link");
  ASSERT_TRUE(refresh_worktree_usage_caches(root, 100, kNow));
  auto state = read_usage_state(worktree_state_file(root));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, UsageVerdict::over);
  // The last argument is the greatest age accepted, in seconds. The same list read one second past
  // it comes back empty.
  auto top = read_worktree_top_entries(root, kNow, 21600);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].path.filename(), "big");
  EXPECT_EQ(top[0].bytes, 3000u);
  EXPECT_EQ(top[1].path.filename(), "mid");
  EXPECT_EQ(top[2].path.filename(), "small");
  EXPECT_TRUE(read_worktree_top_entries(root, kNow + 21601, 21600).empty());
  // The flag says whether the size is complete, and an incomplete one gets the at-least sign.
  // 1610612736 bytes is one and a half times 2 to the power 30, hence 1.5 GiB.
  EXPECT_EQ(largest_entries_suffix(
                {{"/w/a", 1610612736, true}, {"/w/b", 1610612736, false}, {"/w/c", 0, true}}),
            "; largest: a (1.5 GiB), b (\u22651.5 GiB), c (0.0 GiB)");
  EXPECT_EQ(largest_entries_suffix({}), "");
  // Under the threshold again: the list of largest goes.
  ASSERT_TRUE(refresh_worktree_usage_caches(root, 1ull << 40, kNow));
  EXPECT_FALSE(fs::exists(worktree_top_file(root)));
  EXPECT_EQ(read_usage_state(worktree_state_file(root))->state, UsageVerdict::under);
  // A missing root measures under, 0 bytes.
  test::TempDir empty("usage");
  ASSERT_TRUE(refresh_worktree_usage_caches(worktrees_root(empty.path()), 100, kNow));
  auto none = read_usage_state(worktree_state_file(worktrees_root(empty.path())));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->state, UsageVerdict::under);
  EXPECT_EQ(none->bytes, 0u);
}

// The worktree schedule beside the root: strict reading (anything odd is no schedule), compact
// writing, and an empty schedule deletes the file; the size warning names what is due.
TEST(UsageState, TheWorktreeScheduleRoundTripsAndJoinsTheWarning) {
  namespace sched = daemon::gc_service::worktree_schedule_exec;
  test::TempDir tmp("usage");
  const auto root = worktrees_root(tmp.path());
  const auto file = sched::worktree_schedule_path(root);
  EXPECT_EQ(file, tmp.path() / ".dorv" / "worktrees-schedule.json");
  EXPECT_TRUE(sched::save_worktree_schedule(root, {}));  // nothing there: nothing created
  EXPECT_FALSE(fs::exists(file));
  // The cases are a fractional time, a repeated key, a time one above the largest signed 64-bit
  // value, text after the object, and no JSON at all. Each must read as an empty schedule, so
  // damage cannot make a worktree due.
  for (const char* bad : {R"({"remove_after":{"/w/a":1.5}})", R"({"remove_after":{},"remove_after":{}})",
                          R"({"remove_after":{"/w/a":9223372036854775808}})", R"({} x)", "nope"}) {
    test::write_file(file, bad);
    EXPECT_TRUE(sched::load_worktree_schedule(root).empty()) << bad;
  }
  test::write_file(file, R"({"other":1})");
  EXPECT_TRUE(sched::load_worktree_schedule(root).empty());
  // The entries are given with b first but written with a first, so the file's order does not
  // depend on how the schedule was filled. 25 hours after 100 is 90100.
  const sched::Schedule due{{(root / "b").string(), 50}, {(root / "a").string(), 100 + 25 * 3600}};
  ASSERT_TRUE(sched::save_worktree_schedule(root, due));
  EXPECT_EQ(test::slurp(file), R"({"remove_after":{")" + (root / "a").string() + R"(":90100,")" +
                                   (root / "b").string() + R"(":50}})");
  EXPECT_EQ(sched::load_worktree_schedule(root), due);

  test::write_file(root / "big" / "a.bin", std::string(3000, 'x'));
  // The warning takes its threshold from the settings, so the 100 bytes used for the refresh must
  // be set here as well. Against the default, 3000 bytes might not warn.
  test::write_file(tmp.path() / ".dorv" / "settings.json",
                   "{\"worktrees\":{\"warn_bytes\":100}}");
  ASSERT_TRUE(refresh_worktree_usage_caches(root, 100, 100));
  // Uses the same clock as the refresh, so the verdict is fresh. At 100, a has 90000 seconds left,
  // which is 25 hours and rounds up to 2d, while b fell due at 50 and shows 0d.
  auto warning = worktree_size_warning_at(tmp.path(), 100);
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->ends_with("; largest: big (0.0 GiB); moves to trash unless `dorv gc keep`: "
                                 "a in 2d, b in 0d"))
      << *warning;
  ASSERT_TRUE(sched::save_worktree_schedule(root, {}));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace dorv::gc::usage_state
