/*
 * Checks how large source files are found and reported, using real git repositories and folders in
 * a temporary directory. In a repository, candidates come from the git index or from `git
 * ls-files`, and `finish_candidates` turns either result into a report that `report_text` prints.
 * A folder without its own repository is walked instead, and there the ignore files decide what is
 * left out. The index knows only added files, so the tests write files first, then run `git add`,
 * then scan.
 */
#include "guards/large_file_guard/large_file_guard.hpp"

#include "guards/large_file_guard/ignore_rules.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::large_file_guard {
namespace {

namespace fs = std::filesystem;

// Writes exactly `size` bytes with no newline, so sizes can be set right at a threshold. Missing
// parent folders are created first, since a stream does not create them.
void make(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'a');
}

// Passes an identity with `-c`, so commits work without any user configuration. A failed assertion
// leaves only this helper; the calling test carries on.
void git(const fs::path& repo, const std::string& args) {
  std::string cmd = "git -C '" + repo.string() + "' -c user.email=t@t -c user.name=t " + args +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(LargeFileGuard, RealRepositoryThroughTheIndex) {
  test::TempDir tmp;
  const fs::path repo = tmp.path();
  git(repo, "init -q");
  // The limit is 40 × 1024 = 40960 bytes and is inclusive: `edge.rs` counts, `under.rs` with one
  // byte less does not. The upper-case `.RS` counts too, while the minified, vendored,
  // hidden-folder and text files are left out.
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
  // Five files qualify, but the text lists the four largest, so `edge.rs` becomes the `(1 more)`.
  // Sizes are divided by 1024 and rounded: 50000 bytes give 49 kB, and 1047552 give 1023 kB, just
  // short of a megabyte.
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
  // Colour depends on size: red for 391 kB, yellow for 49 kB.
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
  // The commit has to come first, as the new worktree checks it out. In a worktree `.git` is a
  // file pointing to the main repository, and the index is separate, so only `wt` knows `big.rs`.
  git(main, "worktree add -q '" + wt.string() + "'");
  make(wt / "big.rs", 50000);
  git(wt, "add big.rs");
  auto outcome = index_candidates(wt);
  ASSERT_TRUE(std::holds_alternative<Candidates>(outcome));
  EXPECT_EQ(std::get<Candidates>(outcome).known_large,
            (std::vector<LargeFileCandidate>{{"big.rs", 50000}}));

  // Four files are large enough, but the walk skips `node_modules`, hidden folders and a nested
  // folder that has its own `.git`.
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

TEST(LargeFileGuard, WalkHonoursIgnoreFilesLikeGit) {
  test::TempDir tmp;
  // Points the home into the temporary tree, so the global ignore rules are the ones written here
  // and not those of the machine's user.
  test::ScopedEnv home("HOME", (tmp.path() / "home").string());
  test::ScopedEnv xdg("XDG_CONFIG_HOME", "");
  make(tmp.path() / "home/.config/git/ignore", 0);
  std::ofstream(tmp.path() / "home/.config/git/ignore") << "global.ts\n";
  const fs::path repo = tmp.path() / "repo", sub = repo / "sub";
  fs::create_directories(sub);
  git(repo, "init -q");
  std::ofstream(repo / ".gitignore") << "gen/\n*.out.js\n!keep.out.js\n# comment\n";
  std::ofstream(repo / ".git/info/exclude") << "excluded.ts\n";
  std::ofstream(sub / ".gitignore") << "/local.ts\n";
  std::ofstream(sub / ".ignore") << "vendor2/\n";
  // One file for each source of rules: the parent and local `.gitignore`, `.ignore`,
  // `info/exclude` and the global file.
  for (const char* ignored :
       {"gen/a.ts", "x.out.js", "local.ts", "vendor2/v.ts", "excluded.ts", "global.ts"})
    make(sub / ignored, 80000);
  make(sub / "src/big.ts", 70000);
  // `*.out.js` matches this file, but the later `!keep.out.js` brings it back.
  make(sub / "keep.out.js", 60000);
  make(sub / "deep/local.ts", 50000);  // the rule is anchored to its own folder
  // `sub` lies inside a repository but is not its root, so the index is not used and the walk has
  // to look above `sub` for rules.
  ASSERT_TRUE(std::holds_alternative<NoRepository>(index_candidates(sub)));
  EXPECT_EQ(walk_scan(sub).listed,
            (std::vector<LargeFileCandidate>{
                {"src/big.ts", 70000}, {"keep.out.js", 60000}, {"deep/local.ts", 50000}}));

  // Outside a work tree only `.ignore` files count.
  const fs::path plain = tmp.path() / "plain";
  make(plain / "a.ts", 50000);
  std::ofstream(plain / ".gitignore") << "*.ts\n";
  std::ofstream(plain / ".ignore") << "skip/\n";
  make(plain / "skip/b.ts", 60000);
  EXPECT_EQ(walk_scan(plain).listed, (std::vector<LargeFileCandidate>{{"a.ts", 50000}}));
}

// `dir` says whether the path is a folder, which decides patterns ending in a slash. A pattern
// without a slash matches at any depth, a leading slash ties it to the top, and `**` may stand for
// no folder at all.
TEST(LargeFileGuard, IgnorePatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool dir;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{
           {"foo", "a/b/foo", false, true},
           {"/foo", "a/foo", false, false},
           {"/foo", "foo", false, true},
           {"a/**/b", "a/b", false, true},
           {"a/**/b", "a/x/y/b", false, true},
           {"**/b/*.o", "x/b/c.o", false, true},
           {"build/", "build", false, false},
           {"build/", "x/build", true, true},
           {"*.[oa]", "lib.a", false, true},
           {"\\#x", "#x", false, true},
       }) {
    auto rules = parse_ignore_text(c.pattern);
    ASSERT_EQ(rules.size(), 1u) << c.pattern;
    EXPECT_EQ(rule_matches(rules[0], c.path, c.dir), c.matches) << c.pattern << " " << c.path;
  }
  EXPECT_TRUE(parse_ignore_text("# only a comment\n\n   \n").empty());
  EXPECT_TRUE(parse_ignore_text("!keep")[0].negate);
}

}  // namespace
}  // namespace dorv::large_file_guard
