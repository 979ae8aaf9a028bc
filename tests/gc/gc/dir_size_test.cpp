/*
 * Checks two ways of measuring a folder against small trees of known size: a walk bounded by a
 * byte cap and an entry budget, and a target probe that draws on a budget shared between calls and
 * names its outcome in a word. An unbounded walk is compared with them for its treatment of links.
 * The tests share one tree layout, built afresh for each, so the expected totals and entry counts
 * follow from the files it creates.
 */
#include "gc/gc/cli/dir_size.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace dorv::gc::cli {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders as needed and writes exactly the given number of bytes.
void file(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(bytes, 'x');
}

// root/a (10), root/d/b (20), root/d/e/c (30): 5 entries, 60 bytes, plus a link to a big folder.
struct Tree {
  // Must stay declared before root, whose initialiser reads it. The big folder lies outside root,
  // so its 5000 bytes would show up only if a walk followed the link.
  test::TempDir dir;
  fs::path root = dir.path() / "root";
  Tree() {
    file(root / "a", 10);
    file(root / "d" / "b", 20);
    file(root / "d" / "e" / "c", 30);
    file(dir.path() / "big" / "huge", 5000);
    fs::create_directory_symlink(dir.path() / "big", root / "link");
  }
};

TEST(DirSize, BoundedWalkStatusesAndCounts) {
  Tree t;
  using S = DirMeasureStatus;
  struct Case {
    std::uint64_t cap, budget;
    S status;
    std::uint64_t bytes;
  } cases[] = {
      {1000, 6, S::Complete, 60},        // 6 entries with the link: exactly the budget
      {1000, 5, S::BudgetExhausted, 0},  // the 6th entry is one too many
      {60, 100, S::Complete, 60},        // a cap equal to the total completes
      {59, 100, S::OverCap, 60},         // one byte less is over
  };
  for (const auto& c : cases) {
    auto [status, bytes] = measure_dir_bytes(t.root, c.cap, c.budget);
    EXPECT_EQ(status, c.status) << c.cap << "/" << c.budget;
    // When the budget runs out, the bytes counted so far depend on the order in which the system
    // lists entries, so they are not compared.
    if (c.status != S::BudgetExhausted) {
      EXPECT_EQ(bytes, c.bytes) << c.cap << "/" << c.budget;
    }
  }
  // A missing path and a plain file both count as a completed measurement of zero bytes, even with
  // a cap of zero.
  for (auto p : {t.dir.path() / "missing", t.root / "a"})
    EXPECT_EQ(measure_dir_bytes(p, 0, 10), std::pair(S::Complete, std::uint64_t{0}));
  // The link adds its own size only to the unbounded walk, never its target's.
  struct stat st {};
  // lstat reads the size of the link itself, which depends on the length of the temporary path and
  // so cannot be a constant.
  ASSERT_EQ(::lstat((t.root / "link").c_str(), &st), 0);
  EXPECT_EQ(dir_size_bytes(t.root), 60 + static_cast<std::uint64_t>(st.st_size));
}

TEST(DirSize, TargetProbeSharesItsBudgetAndReportsWhy) {
  Tree t;
  std::uint64_t budget = 100;
  EXPECT_EQ(measure_target_dir(t.root, budget),
            std::pair(std::optional<std::uint64_t>(60), std::string_view("complete")));
  // The budget is passed by reference and reduced by one per entry: 100 minus the six entries
  // under root leaves 94.
  EXPECT_EQ(budget, 94u);
  EXPECT_EQ(measure_target_dir(t.dir.path() / "nope", budget).second, "missing");
  EXPECT_EQ(measure_target_dir(t.root / "link", budget).second, "symlink-skipped");
  EXPECT_EQ(measure_target_dir(t.root / "a", budget).second, "not-directory");
  fs::create_directories(t.dir.path() / "empty");
  // The folder holds exactly three entries, x, x/y and z, so it completes and leaves nothing. The
  // next tree then fails at once, while an empty folder still completes because it costs nothing.
  std::uint64_t three = 3;
  file(t.dir.path() / "three" / "x" / "y", 1);
  file(t.dir.path() / "three" / "z", 1);
  EXPECT_EQ(measure_target_dir(t.dir.path() / "three", three).second, "complete");
  EXPECT_EQ(measure_target_dir(t.root, three).second, "budget-exhausted");
  EXPECT_EQ(measure_target_dir(t.dir.path() / "empty", three).second, "complete");
  // The superuser ignores permission bits, so the unreadable case cannot be produced when running
  // as root.
  if (::geteuid() != 0) {
    fs::permissions(t.root / "d" / "e", fs::perms::none);
    std::uint64_t b = 100;
    EXPECT_EQ(measure_target_dir(t.root, b).second, "unreadable");
    // The bounded walk skips the closed folder and counts the rest: 10 for a plus 20 for d/b.
    EXPECT_EQ(measure_dir_bytes(t.root, 1000, 100).second, 30u);
    // Access is restored so that the temporary tree can be deleted afterwards.
    fs::permissions(t.root / "d" / "e", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace dorv::gc::cli
