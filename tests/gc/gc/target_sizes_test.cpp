/*
 * Checks the cached report of Rust target folder sizes from both ends. The reading side turns the
 * cache file into text or JSON, judges its age and refuses malformed or oversized files. The
 * writing side builds a snapshot from pairs of repository and worktree, limits its rows and
 * walking, and saves it under the name the reader expects. The last test joins the two by reading
 * back what was just written.
 */
#include "gc/gc/cli/target_sizes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/read_file.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::cli {
namespace {

namespace fs = std::filesystem;

struct Report {
  int code;
  std::string out, err;
};
// Runs the report with both outputs captured. The state argument is the folder that holds the
// cache file, not the file itself.
Report report(bool json, const fs::path& state, std::int64_t now) {
  Report r{0, {}, {}};
  r.code = print_target_sizes(
      json, common::Result<fs::path, std::string>(state), now,
      [&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err += s; });
  return r;
}

TEST(TargetSizes, StalenessBounds) {
  // Both bounds are inclusive: a snapshot exactly six hours old is still fresh, and so is one up
  // to 300 seconds ahead of the clock.
  for (auto [age, stale] : {std::pair{21600, false}, {21601, true}, {-300, false}, {-301, true}})
    EXPECT_EQ(target_snapshot_stale(1'000'000, 1'000'000 + age), stale) << age;
  // Read as a signed number, this value would be -1 and the snapshot would look one second old. It
  // must count as stale instead.
  EXPECT_TRUE(target_snapshot_stale(UINT64_MAX, 0));
}

TEST(TargetSizes, ReportFromTheCacheFile) {
  test::TempDir dir;
  auto file = dir.path() / "target-sizes.json";
  // A missing cache is not a failure. Text output explains it, while JSON output keeps its usual
  // shape with zero time, no rows and stale set.
  EXPECT_EQ(report(false, dir.path(), 5).out,
            "No cached target sizes; the daemon's next repository probe populates them.\n");
  EXPECT_EQ(report(true, dir.path(), 1'000'000).out,
            R"({"checked_unix":0,"stale":true,"truncated":false,"rows":[]})"
            "\n");

  // The fields come in an unusual order with one unknown key, and truncated is absent, all of
  // which is accepted. The second row has no bytes and the third has null, two spellings of the
  // same unknown size.
  std::ofstream(file) << R"({"rows":[
    {"repo_root":"/a","worktree":"/a/w1","target":"/a/w1/target","bytes":12,"status":"complete"},
    {"repo_root":"/b","worktree":"/b/w","target":"/b/w/target","status":"budget-exhausted"},
    {"repo_root":"/a","worktree":"/a/w2","target":"/a/w2/target","bytes":null,"status":"missing"}],
    "checked_unix":100,"extra":1})";
  auto text = report(false, dir.path(), 200);
  EXPECT_EQ(text.code, 0);
  // Rows keep the order of the file, and a heading is printed whenever the repository differs from
  // the row before. That is why /a appears twice, once on each side of /b.
  EXPECT_EQ(text.out,
            "Rust target directories (cached at 100):\n"
            "\n/a\n"
            "            12 bytes  complete           /a/w1/target\n"
            "\n/b\n"
            "             unknown  budget-exhausted   /b/w/target\n"
            "\n/a\n"
            "             unknown  missing            /a/w2/target\n");
  // One second past the six-hour bound, so the same file is now reported as stale, with its rows
  // still included.
  auto json = report(true, dir.path(), 100 + 21601);
  EXPECT_TRUE(
      json.out.starts_with(R"({"checked_unix":100,"stale":true,"truncated":false,"rows":[)"
                           R"({"repo_root":"/a","worktree":"/a/w1","target":"/a/w1/target",)"
                           R"("bytes":12,"status":"complete"},)"))
      << json.out;

  // Truncated and empty are separate facts, and each adds its own line to the report.
  std::ofstream(file) << R"({"checked_unix":1,"truncated":true,"rows":[]})";
  EXPECT_EQ(report(false, dir.path(), 1).out,
            "Rust target directories (cached at 1):\n"
            "  Snapshot truncated by its 2000-worktree or 4 MiB size limit.\n"
            "  No known repository worktrees in the last probe.\n");

  // A row without a status makes the whole file unreadable. The error names the missing field and
  // the exit code is 1.
  std::ofstream(file)
      << R"({"checked_unix":1,"rows":[{"repo_root":"/a","worktree":"w","target":"t"}]})";
  auto bad = report(false, dir.path(), 1);
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("error: cannot read target size cache: missing field `status`"))
      << bad.err;
}

TEST(TargetSizes, SizeLimitOfTheFile) {
  test::TempDir dir;
  auto file = dir.path() / "target-sizes.json";
  std::string body = R"({"checked_unix":1,"rows":[]})";
  // Padding with spaces keeps the JSON valid, so only the length can decide. A file of exactly the
  // limit is accepted, and the one below, a single byte longer, is refused.
  std::ofstream(file) << body << std::string(kTargetCacheMaxBytes - body.size(), ' ');
  EXPECT_EQ(report(false, dir.path(), 1).code, 0);
  std::ofstream(file) << body << std::string(kTargetCacheMaxBytes - body.size() + 1, ' ');
  auto r = report(false, dir.path(), 1);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: cannot read target size cache: target size cache exceeds its size limit\n");
}

}  // namespace
}  // namespace dorv::gc::cli

TEST(TargetSnapshotWrite, RowsSortedOnceEachWithinTheirLimits) {
  dorv::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "b" / "target" / "debug");
  dorv::test::write_file(dir.path() / "b" / "target" / "debug" / "o", "12345");
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
  // The pairs are out of order and one is repeated, so three inputs must give two rows sorted by
  // worktree. The folder a does not exist, but it keeps its row, with the status missing.
  auto snap = dorv::gc::cli::build_target_snapshot({{"/r", b}, {"/r", a}, {"/r", b}}, 7);
  EXPECT_EQ(snap.checked_unix, 7u);
  EXPECT_FALSE(snap.truncated);
  ASSERT_EQ(snap.rows.size(), 2u);
  EXPECT_EQ(snap.rows[0].worktree, a);
  EXPECT_EQ(snap.rows[0].status, "missing");
  EXPECT_EQ(snap.rows[1].status, "complete");
  EXPECT_EQ(snap.rows[1].target, b + "/target");
  ASSERT_TRUE(snap.rows[1].bytes);
  EXPECT_GE(*snap.rows[1].bytes, 5u);
  // The third argument is the walking budget. With none left, the first entry inside the target
  // already exceeds it, and the row is kept with that status.
  auto spent = dorv::gc::cli::build_target_snapshot({{"/r", b}}, 7, 0);
  EXPECT_EQ(spent.rows[0].status, "budget-exhausted");
  std::vector<std::pair<std::string, std::string>> many;
  // One pair more than the row limit. The surplus row is dropped and the snapshot is marked as
  // truncated, so a reader can tell that the list is incomplete.
  for (int i = 0; i < 2001; ++i) many.emplace_back("/r", "/none/" + std::to_string(i));
  auto cut = dorv::gc::cli::build_target_snapshot(many, 7);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.rows.size(), 2000u);
  // The writer receives the folder and chooses the file name itself. Reading the file back with
  // the report's own parser shows that the two sides agree on the format.
  ASSERT_TRUE(dorv::gc::cli::write_target_sizes_snapshot(dir.path(), {{"/r", b}}, 9));
  auto text = ::common::read_file(dir.path() / "target-sizes.json", 1 << 20);
  ASSERT_TRUE(text);
  auto back = dorv::gc::cli::read_target_snapshot(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows.size(), 1u);
  EXPECT_EQ(back->checked_unix, 9u);
}
