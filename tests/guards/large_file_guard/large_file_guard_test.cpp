#include "guards/large_file_guard/large_file_guard.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::large_file_guard {
namespace {

namespace fs = std::filesystem;

void make(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'a');
}

void git(const fs::path& repo, const std::string& args) {
  std::string cmd = "git -C '" + repo.string() + "' -c user.email=t@t -c user.name=t " + args +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(LargeFileGuard, RealRepositoryThroughTheIndex) {
  test::TempDir tmp;
  const fs::path repo = tmp.path();
  git(repo, "init -q");
  make(repo / "src/big.rs", 50000);
  make(repo / "src/edge.rs", 40960);
  make(repo / "src/under.rs", 40959);
  make(repo / "src/Main.RS", 2000000);
  make(repo / "web/bundle.min.js", 90000);
  make(repo / "vendor/lib.c", 90000);
  make(repo / ".deps/x.c", 90000);
  make(repo / "notes.txt", 90000);
  make(repo / "src/huge.py", 400000);
  make(repo / "src/mid.go", 1047552);
  git(repo, "add -A");
  auto outcome = index_candidates(repo);
  ASSERT_TRUE(std::holds_alternative<Candidates>(outcome));
  auto report = finish_candidates(repo, std::get<Candidates>(outcome).known_large,
                                  std::get<Candidates>(outcome).unrecorded);
  EXPECT_EQ(report.total, 5u);
  EXPECT_EQ(report_text(report, false),
            "[dorv] warning: large source files (\u226540 kB) detected \u2014 AI may get stuck on "
            "these; recommend refactoring:\n"
            "  src/Main.RS (1.9 MB)\n"
            "  src/mid.go (1023 kB)\n"
            "  src/huge.py (391 kB)\n"
            "  src/big.rs (49 kB)\n"
            "  (1 more)\n");
  std::string coloured = report_text(report, true);
  EXPECT_NE(coloured.find("  \x1b[31msrc/huge.py (391 kB)\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("  \x1b[33msrc/big.rs (49 kB)\x1b[0m\n"), std::string::npos);

  // The same through `git ls-files --debug`.
  auto pairs = ls_files_entries(repo);
  ASSERT_TRUE(pairs);
  auto c = filter_listed_entries(*pairs);
  EXPECT_EQ(finish_candidates(repo, c.known_large, c.unrecorded).total, 5u);

  // An index that cannot be decoded leads to git ls-files.
  std::ofstream(repo / ".git" / "index", std::ios::trunc) << "garbage";
  EXPECT_TRUE(std::holds_alternative<IndexUnreadable>(index_candidates(repo)));
}

TEST(LargeFileGuard, WorktreeGitFileAndWalk) {
  test::TempDir tmp;
  const fs::path main = tmp.path() / "main", wt = tmp.path() / "wt";
  fs::create_directories(main);
  git(main, "init -q");
  make(main / "a.rs", 10);
  git(main, "add -A");
  git(main, "commit -qm x");
  git(main, "worktree add -q '" + wt.string() + "'");
  make(wt / "big.rs", 50000);
  git(wt, "add big.rs");
  auto outcome = index_candidates(wt);
  ASSERT_TRUE(std::holds_alternative<Candidates>(outcome));
  EXPECT_EQ(std::get<Candidates>(outcome).known_large,
            (std::vector<LargeFileCandidate>{{"big.rs", 50000}}));

  const fs::path plain = tmp.path() / "plain";
  make(plain / "src/big.ts", 60000);
  make(plain / "node_modules/x.js", 60000);
  make(plain / ".hidden/y.js", 60000);
  make(plain / "nested/.git/HEAD", 10);
  make(plain / "nested/z.js", 60000);
  EXPECT_TRUE(std::holds_alternative<NoRepository>(index_candidates(plain)));
  auto r = walk_scan(plain);
  EXPECT_EQ(r.listed, (std::vector<LargeFileCandidate>{{"src/big.ts", 60000}}));
  EXPECT_EQ(report_text(LargeFileReport{{}, 0, true}, false),
            "[dorv] note: large-file scan exceeded 1s budget \u2014 skipping\n");
  EXPECT_EQ(report_text(LargeFileReport{}, false), "");
}

}  // namespace
}  // namespace dorv::large_file_guard
