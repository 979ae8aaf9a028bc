// The scan queue of the repository-worktree probe: its file, its rotation under the pass budget,
// time-outs that keep earlier records, and the final assembly; and the inventory of a real
// repository reached through two roots.
#include "gc/daemon/gc_service/scan_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/read_file.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::daemon::gc_service::scan_queue {
namespace {

namespace fs = std::filesystem;

// Every record starts as reclaimable, so a different status in a result must have been set by the
// code under test.
RepoWorktreeCandidate cand(std::string path, std::string reason = "reclaimable: merged",
                           bool removed = false) {
  RepoWorktreeCandidate c;
  c.row.path = std::move(path);
  c.row.reason = std::move(reason);
  c.row.status = worktrees::ReclaimClass::reclaimable;
  c.removed = removed;
  return c;
}

// Joins path and reason so that one comparison checks order, path and reason together. Status and
// the removed flag are left out and need their own checks.
std::vector<std::string> paths_of(const std::vector<RepoWorktreeCandidate>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.row.path + " " + c.row.reason);
  return out;
}

TEST(ScanQueueFile, ReadsDefaultsAndRefusesRepeatsAndRanges) {
  // Unknown keys are ignored at both levels, and an item that gives only its root gets zero
  // timeouts and no paths.
  auto q = parse_scan_queue(R"({"items":[{"repo_root":"/r","extra":1}],"other":[]})");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(*q, (ScanQueue{{Item{"/r", 0, {}}}}));
  EXPECT_EQ(parse_scan_queue("{}").value(), ScanQueue{});
  // A repeated key is refused as an error; neither /r nor /s is picked.
  EXPECT_FALSE(parse_scan_queue(R"({"items":[{"repo_root":"/r","repo_root":"/s"}]})"));
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value. It must be refused, not
  // wrapped round to 0.
  EXPECT_FALSE(parse_scan_queue(R"({"items":[{"repo_root":"/r","timeouts":4294967296}]})"));
  // The root is the one field without a default here: an item lacking it fails the whole parse.
  EXPECT_FALSE(parse_scan_queue(R"({"items":[{"timeouts":1}]})"));
  EXPECT_EQ(scan_queue_json(ScanQueue{{Item{"/r", 2, {"a", "b"}}}}),
            R"({"items":[{"repo_root":"/r","timeouts":2,"paths":["a","b"]}]})");
  test::TempDir dir;
  test::write_file(dir.path() / "q.json", "{not json");
  // Loading is more lenient than parsing: malformed text and a missing file both give an empty
  // queue instead of an error.
  EXPECT_EQ(load_scan_queue(dir.path() / "q.json"), ScanQueue{});
  EXPECT_EQ(load_scan_queue(dir.path() / "missing.json"), ScanQueue{});
}

TEST(ScanQueueFile, NewRepositoriesFirstThenTheOldestScanned) {
  // A is unknown to the queue and goes to the front, B keeps its count and paths, and C is dropped
  // because it is no longer among the roots.
  auto q = reconcile_queue(ScanQueue{{Item{"B", 1, {"b1"}}, Item{"C", 0, {}}}}, {"A", "B"});
  EXPECT_EQ(q, (ScanQueue{{Item{"A", 0, {}}, Item{"B", 1, {"b1"}}}}));
}

// A fake scanner: each root yields one record per call, and a root in `slow` counts a time-out.
struct FakeScan {
  std::vector<std::string> slow;
  // Holds the roots in call order, so a test can also prove that no scan took place.
  std::vector<std::string> scanned;
  std::uint64_t timeouts = 0;
  Scanner scanner() {
    // The lambda captures this, so the FakeScan must outlive the scanner. The set of repositories
    // already seen is ignored, which means this fake never skips a root as a duplicate.
    return [this](const std::string& root, std::set<std::string>&) {
      scanned.push_back(root);
      if (std::find(slow.begin(), slow.end(), root) != slow.end()) {
        // The counter is the only sign of a time-out. The returned record looks normal, so the
        // pass has to notice that the count rose during the call and discard the partial result.
        ++timeouts;
        return std::vector<RepoWorktreeCandidate>{cand(root + "/partial")};
      }
      return std::vector<RepoWorktreeCandidate>{cand(root + "/wt", "fresh")};
    };
  }
  // Passing {} gives a zero duration, a budget that is spent before the first scan. The second
  // member reads the live counter through this, so it sees each increase.
  PassLimits limits(std::chrono::steady_clock::duration budget = std::chrono::seconds(300)) {
    return {budget, [this] { return timeouts; }};
  }
};

TEST(ScanQueuePass, TimedOutScansKeepTheirRecordsAndCountInARow) {
  test::TempDir dir;
  auto file = dir.path() / "gc" / "scan-queue.json";
  FakeScan fake;
  fake.slow = {"/b"};
  // One earlier record is still present and one is marked removed; only the first may be carried
  // forward when /b times out.
  std::vector<RepoWorktreeCandidate> previous{cand("/b/wt", "reclaimable: old"),
                                              cand("/b/gone", "x", true)};
  fs::create_directories(file.parent_path());
  // The stored paths tie the earlier records to /b. /a is absent from the file, so it counts as
  // new and is placed first.
  test::write_file(file, R"({"items":[{"repo_root":"/b","paths":["/b/wt","/b/gone"]}]})");
  // The count survives between passes only through the queue file, so the reason reads ×1, ×2 and
  // ×3 in turn. Each pass replaces the reason, although the record fed back already carries the
  // previous one.
  for (int pass = 1; pass <= 3; ++pass) {
    auto out = collect_repo_worktree_candidates(file, previous, {"/a", "/b"}, {}, {}, std::nullopt,
                                                fake.scanner(), fake.limits());
    EXPECT_EQ(paths_of(out), (std::vector<std::string>{
                                 "/a/wt fresh", "/b/wt scan timed out ×" + std::to_string(pass)}));
    // The record went in as reclaimable. After a time-out its state could not be confirmed, so it
    // comes back pinned.
    EXPECT_EQ(out[1].row.status, worktrees::ReclaimClass::pinned);
    previous = out;
  }
  auto q = load_scan_queue(file);
  ASSERT_EQ(q.items.size(), 2u);
  // A time-out leaves the stored paths as they were, so /b/gone is still listed here even though
  // no record for it was returned.
  EXPECT_EQ(q.items[1], (Item{"/b", 3, {"/b/wt", "/b/gone"}}));
  // One successful scan ends the row: the count returns to 0, the fresh record replaces the
  // timed-out one, and the stored paths become just what the scan found, which drops /b/gone.
  fake.slow.clear();
  auto out = collect_repo_worktree_candidates(file, previous, {"/a", "/b"}, {}, {}, std::nullopt,
                                              fake.scanner(), fake.limits());
  EXPECT_EQ(paths_of(out), (std::vector<std::string>{"/a/wt fresh", "/b/wt fresh"}));
  q = load_scan_queue(file);
  EXPECT_EQ(q.items[1], (Item{"/b", 0, {"/b/wt"}}));
}

TEST(ScanQueuePass, AnExhaustedBudgetScansNothingAndCarriesRecordsForward) {
  test::TempDir dir;
  auto file = dir.path() / "scan-queue.json";
  // Written with the key order and spacing of scan_queue_json, so the text comparison at the end
  // tests the content and not the formatting.
  const std::string stored = R"({"items":[{"repo_root":"/a","timeouts":0,"paths":["/a/wt"]}]})";
  test::write_file(file, stored);
  FakeScan fake;
  // /a/x is not among the paths stored for /a, so its record belongs to no queued root and is
  // dropped.
  std::vector<RepoWorktreeCandidate> previous{cand("/a/wt", "earlier"), cand("/a/x", "dropped"),
                                              cand("/a/wt", "second copy")};
  auto out = collect_repo_worktree_candidates(file, previous, {"/a"}, {}, {}, std::nullopt,
                                              fake.scanner(), fake.limits({}));
  EXPECT_TRUE(fake.scanned.empty());
  // The first record of a path wins.
  EXPECT_EQ(paths_of(out), (std::vector<std::string>{"/a/wt earlier"}));
  EXPECT_EQ(common::read_file(file, 1 << 20).value(), stored);
}

TEST(ScanQueuePass, WithoutAQueueFileEveryRootIsScannedOnceAndRootFoldersAreListed) {
  test::TempDir dir;
  auto root = dir.path() / "worktrees";
  fs::create_directories(root / "known");
  fs::create_directories(root / "stray");
  // The link points to a real folder, yet it must be neither listed nor scanned.
  fs::create_symlink(dir.path(), root / "link");
  FakeScan fake;
  // Only /repo gets special records: it lists the known folder itself and one removed worktree.
  // Other roots fall through to the fake, which yields a /wt record below them.
  auto scan = [&](const std::string& r, std::set<std::string>& seen) {
    if (r == "/repo")
      return std::vector<RepoWorktreeCandidate>{cand((root / "known").string(), "listed"),
                                                cand("/repo/old", "x", true)};
    return fake.scanner()(r, seen);
  };
  auto out = collect_repo_worktree_candidates(std::nullopt, {}, {"/repo"}, {}, {}, root, scan,
                                              fake.limits());
  // The four are the record of known from /repo, the /wt records of both folders, and the
  // reservation for stray. /repo/old is missing because it is marked removed.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].row.path, (root / "known").string());
  // The root's folders are candidates too; a folder no repository lists gets one record.
  EXPECT_EQ(out[1].row.path, (root / "known").string() + "/wt");
  EXPECT_EQ(out[2].row.path, (root / "stray").string() + "/wt");
  EXPECT_EQ(out[3].row.path, (root / "stray").string());
  // Scanning stray gave a record for stray/wt but none for stray itself, so the folder is added as
  // a reservation. known needs none, since /repo already listed that path.
  EXPECT_TRUE(out[3].row.is_reservation);
  EXPECT_EQ(list_subdirectories(root),
            (std::vector<std::string>{(root / "known").string(), (root / "stray").string()}));
  EXPECT_TRUE(list_subdirectories(dir.path() / "missing").empty());
}

// A repository reached through its main checkout and through a linked worktree is inventoried
// once; the inventory holds both worktrees.
TEST(ScanQueuePass, ARealRepositoryIsInventoriedOncePerPass) {
  test::TempDir dir;
  test::GitIdentity id(dir.path());
  auto repo = dir.path() / "app";
  fs::create_directories(repo);
  test::sh("cd " + test::shq(repo) +
           " && git init -q && git commit -q --allow-empty -m init && git worktree add -q "
           "../app-wt-1 -b feat");
  // Set after the repository is built, this limits the programs the scan can find by name to those
  // two folders; git must be in one of them.
  test::ScopedEnv no_gh("PATH", "/usr/bin:/bin");
  // Shared by the calls below: the first scan marks the repository as seen, which is why the
  // second, through the linked worktree, returns nothing.
  std::set<std::string> seen;
  auto first = scan_repository(repo.string(), {}, {{}, true}, std::nullopt, seen);
  auto again =
      scan_repository((dir.path() / "app-wt-1").string(), {}, {{}, true}, std::nullopt, seen);
  EXPECT_TRUE(again.empty());
  std::vector<std::string> found;
  for (const auto& c : first) found.push_back(fs::path(c.row.path).filename().string());
  // Sorted because the order of the inventory is not part of this check.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"app", "app-wt-1"}));
  EXPECT_TRUE(scan_repository((dir.path() / "none").string(), {}, {}, std::nullopt, seen).empty());
  test::TempDir queue_dir;
  // With no scanner or limits given, the pass uses its defaults and scans the real repository. The
  // queue file does not exist yet and is created by the pass.
  auto out = collect_repo_worktree_candidates(queue_dir.path() / "q.json", {},
                                              {repo.string(), (dir.path() / "app-wt-1").string()},
                                              {}, {{}, true}, std::nullopt);
  EXPECT_EQ(out.size(), 2u);
  auto q = load_scan_queue(queue_dir.path() / "q.json");
  ASSERT_EQ(q.items.size(), 2u);
  // The root scanned first claims both worktrees. The second root stays in the queue with no
  // paths, because its repository had already been inventoried in this pass.
  EXPECT_EQ(q.items[0].paths.size(), 2u);
  EXPECT_TRUE(q.items[1].paths.empty());
}

}  // namespace
}  // namespace dorv::daemon::gc_service::scan_queue
