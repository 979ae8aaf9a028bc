// The build-target sweep: which `target` folders the search finds, which are stale, and that each
// removal is audited first and never follows a link.
#include "gc/daemon/gc_service/target_sweep.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>

#include "common/read_file.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::daemon::gc_service {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;

void set_mtime(const fs::path& p, std::int64_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0) << p;
}

// A Cargo project at `dir` whose target holds one file, everything `age` seconds old.
fs::path project(const fs::path& dir, std::int64_t age) {
  fs::create_directories(dir / "target" / "debug");
  test::write_file(dir / "Cargo.toml", "[package]\n");
  test::write_file(dir / "target" / "debug" / "out", std::string(2048, 'x'));
  set_mtime(dir / "target" / "debug" / "out", kNow - age);
  set_mtime(dir / "target" / "debug", kNow - age);
  set_mtime(dir / "target", kNow - age);
  return dir / "target";
}

TEST(TargetSweep, SettingsSplitAndParse) {
  EXPECT_EQ(split_target_roots("/a:/b::/a/:\"/c:d\""), (std::vector<fs::path>{"/a", "/b", "/c:d"}));
  EXPECT_TRUE(split_target_roots("").empty());
  EXPECT_EQ(target_sweep_stale_secs(std::nullopt), 259200u);
  EXPECT_EQ(target_sweep_stale_secs("0"), 259200u);
  EXPECT_EQ(target_sweep_stale_secs("seven"), 259200u);
  EXPECT_EQ(target_sweep_stale_secs(" +10 "), 864000u);
  EXPECT_EQ(target_sweep_summary({1, 3 * 1048576 + 5, 0}),
            "target sweep: removed 1 target dir (~3 MiB), 0 skipped");
  EXPECT_EQ(target_sweep_summary({2, 0, 1}),
            "target sweep: removed 2 target dirs (~0 MiB), 1 skipped");
}

TEST(TargetSweep, SearchRules) {
  test::TempDir dir;
  auto root = dir.path() / "src";
  project(root / "a", 0);
  fs::create_directories(root / "b" / "target" / "nested");
  project(root / "b" / "target" / "nested", 0);  // `target` without Cargo.toml is entered
  for (auto hidden : {"node_modules", ".git", ".claude"}) project(root / hidden / "p", 0);
  fs::path deep = root;
  for (int i = 0; i < 6; ++i) deep /= "l" + std::to_string(i);
  project(deep, 0);         // its target is seven levels below the root
  project(deep / "l6", 0);  // eight levels: never found
  fs::create_directories(root / "linked");
  test::write_file(root / "linked" / "Cargo.toml", "");
  fs::create_symlink(root / "a" / "target", root / "linked" / "target");
  auto found = find_build_target_dirs(root);
  std::vector<std::string> rel;
  for (const auto& f : found) rel.push_back(f.lexically_relative(root).string());
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{"a/target", "b/target/nested/target",
                                           "l0/l1/l2/l3/l4/l5/target"}));
}

TEST(TargetSweep, RemovesOnlyStaleFoldersAuditedFirst) {
  test::TempDir dir;
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (dir.path() / "state").string());
  auto root = dir.path() / "src";
  auto stale = project(root / "old", 4 * 86400);
  auto edge = project(root / "edge", 3 * 86400);  // exactly the age: kept
  auto fresh = project(root / "new", 3600);
  // Only the first two levels count: a deep file touched yesterday does not keep it.
  auto deep = project(root / "deep", 30 * 86400);
  fs::create_directories(deep / "debug" / "x");
  test::write_file(deep / "debug" / "x" / "recent", "y");
  set_mtime(deep / "debug" / "x" / "recent", kNow - 86400);
  set_mtime(deep / "debug" / "x", kNow - 30 * 86400);
  set_mtime(deep / "debug", kNow - 30 * 86400);
  set_mtime(deep, kNow - 30 * 86400);
  // A folder named Cargo.toml beside it: found, refused at the final check.
  fs::create_directories(root / "odd" / "Cargo.toml");
  fs::create_directories(root / "odd" / "target");
  set_mtime(root / "odd" / "target", kNow - 30 * 86400);
  auto report = sweep_stale_targets({root}, kNow, 259200);
  EXPECT_EQ(report.removed, 2u);
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_GE(report.reclaimed_bytes, 4096u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_TRUE(fs::exists(edge));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(root / "odd" / "target"));
  EXPECT_TRUE(fs::exists(root / "old" / "Cargo.toml"));
  auto audit = common::read_file(dir.path() / "state" / "gc-audit.jsonl", 1 << 20);
  ASSERT_TRUE(audit);
  EXPECT_NE(audit->find("gc.target-sweep"), std::string::npos);
  EXPECT_NE(audit->find("target-sweep stale>3d"), std::string::npos);
  EXPECT_NE(audit->find(stale.string()), std::string::npos);
}

}  // namespace
}  // namespace dorv::daemon::gc_service
