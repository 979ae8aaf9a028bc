/*
 * Checks the uv cache's size figures, the removal of stale environments, the full purge, and the
 * warning and cap texts shown to users. UvHome builds a cache under a temp home and points the
 * daemon state folder into the same home, so a test can read back the audit lines that a purge
 * writes. Environment ages are set against a `now` that is also handed to the purge, which makes
 * the age limit exact to the second.
 */
#include "gc/gc/cli/uv_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "gc/gc/cli/tmp_cap.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::cli {
namespace {

namespace fs = std::filesystem;

struct UvHome {
  test::TempDir dir;
  test::ScopedEnv state{"DORV_DAEMON_STATE_DIR", (dir.path() / "state").string()};
  fs::path root = uv_cache_dir(dir.path());
  fs::path envs = root / "environments-v2";
  fs::path env(const std::string& name, std::chrono::seconds age, fs::file_time_type now) {
    fs::create_directories(envs / name / "bin");
    std::ofstream(envs / name / "bin" / "python") << "12345";
    // The write time is set last, since creating `bin` inside the folder would refresh it.
    fs::last_write_time(envs / name, now - age);
    return envs / name;
  }
  std::string audit() { return test::slurp(dir.path() / "state" / "gc-audit.jsonl"); }
};

TEST(UvCache, StaleEnvironmentsGoAfterThreeDaysAudited) {
  UvHome h;
  auto now = fs::file_time_type::clock::now();
  // Exactly at the limit an environment stays; one second past it, it goes.
  auto edge = h.env("edge", std::chrono::seconds(kUvEnvStaleSecs), now);
  auto old = h.env("old", std::chrono::seconds(kUvEnvStaleSecs + 1), now);
  std::ofstream(h.root / "loose") << "123";
  auto stats = uv_cache_stats_at(h.root);
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->exists);
  EXPECT_EQ(stats->env_count, 2u);
  // Two 5-byte python files and the 3-byte loose file: 5 + 5 + 3 = 13.
  EXPECT_EQ(stats->total_bytes, 13u);
  EXPECT_EQ(stats->oldest_env_write_time, fs::last_write_time(old));

  auto dry = purge_stale_uv_envs(h.root, now, true);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->removed, 1u);
  EXPECT_TRUE(fs::exists(old));
  // A dry run counts what would go but writes no audit line.
  EXPECT_EQ(h.audit(), "");
  auto wet = purge_stale_uv_envs(h.root, now, false);
  ASSERT_TRUE(wet);
  EXPECT_EQ(wet->removed, 1u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(edge));
  EXPECT_NE(h.audit().find(R"("site":"gc.uv-cache","path":")" + old.string() +
                           R"(","rule":"uv-cache env stale>3d")"),
            std::string::npos)
      << h.audit();
  // A missing root is a successful result with `exists` false, not an error.
  EXPECT_FALSE(uv_cache_stats_at(h.dir.path() / "none")->exists);
}

TEST(UvCache, PurgeAllOnlyOfTheRealRootAndOnlyWhenNothingStays) {
  UvHome h;
  auto now = fs::file_time_type::clock::now();
  h.env("a", std::chrono::seconds(1), now);
  // A root swapped for a link into another folder is never purged.
  fs::path elsewhere = h.dir.path() / "elsewhere";
  fs::rename(h.root, elsewhere);
  fs::create_directory_symlink(elsewhere, h.root);
  auto r = purge_uv_cache_all(h.root);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("root is a symlink"), std::string::npos);
  EXPECT_TRUE(fs::exists(elsewhere / "environments-v2" / "a"));
  fs::remove(h.root);
  fs::rename(elsewhere, h.root);
  // The folder is both absent and wrongly named; absence is what gets reported.
  EXPECT_EQ(check_uv_cache_root(h.dir.path() / "x" / "notuv", h.dir.path() / "x"), "root missing");

  EXPECT_TRUE(purge_uv_cache_all(h.root));
  EXPECT_FALSE(fs::exists(h.root));
  EXPECT_NE(h.audit().find(R"("site":"gc.uv-cache-purge")"), std::string::npos);
  EXPECT_TRUE(purge_uv_cache_all(h.root));  // missing: nothing to do
}

TEST(UvCache, WarningAndTmpSummaryTexts) {
  fs::path f = "/h/.dorv/cache";
  // A limit of 0 turns the warning off even for a cache measured as over it.
  EXPECT_EQ(uv_cache_warning(f, 0, {DirMeasureStatus::OverCap, 9}), std::nullopt);
  EXPECT_EQ(uv_cache_warning(f, 5, {DirMeasureStatus::Complete, 1}), std::nullopt);
  EXPECT_EQ(*uv_cache_warning(f, 5, {DirMeasureStatus::BudgetExhausted, 1}),
            "warning: /h/.dorv/cache is too large to size within budget; it may exceed "
            "cache.warn_bytes (5)");
  EXPECT_TRUE(uv_cache_warning(f, 5, {DirMeasureStatus::OverCap, 9})
                  ->ends_with("`UV_CACHE_DIR=/h/.dorv/cache/uv uv cache prune` or `dorv gc purge "
                              "--kind uv-cache --yes`"));

  EXPECT_EQ(format_tmp_cap_summary({0, 99}), "tmp: size cap disabled (tmp.max_bytes = 0).");
  // A size equal to the cap still counts as within it.
  EXPECT_EQ(format_tmp_cap_summary({2048, 2048}), "tmp: 2.00 KB within the 2.00 KB cap.");
  // 4096 bytes against a 1024-byte cap, with two units of 1536 bytes (1.50 KB) to evict and one
  // kept live. The closing `true` goes with the "would evict" wording of a dry run.
  TmpCapOutcome over{1024, 4096, 2, 1536, 1, 0, 0, "no process list", true};
  EXPECT_EQ(format_tmp_cap_summary(over),
            "tmp: 4.00 KB over the 1.00 KB cap; --dry-run would evict 2 idle unit(s) (1.50 KB), "
            "kept 1 live, 0 unknown, 0 failed. Eviction blocked: no process list.");
}

}  // namespace
}  // namespace dorv::gc::cli
