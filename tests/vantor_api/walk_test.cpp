#include "vantor_api/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

using namespace vantor_api;
using namespace vantor_api::platform::fs::walk_depth_first;
namespace stdfs = std::filesystem;

namespace {

struct WalkFs : ::testing::Test {
  stdfs::path root;
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-walk-test-XXXXXX";
    root = mkdtemp(tmpl);
    // root/{a/{x,y/z},b,.git/objects/o}
    stdfs::create_directories(root / "a" / "y");
    stdfs::create_directories(root / ".git" / "objects");
    touch("a/x");
    touch("a/y/z");
    touch("b");
    touch(".git/objects/o");
  }
  void TearDown() override {
    chmod((root / "locked").c_str(), 0700);
    stdfs::remove_all(root);
  }
  void touch(const std::string& rel) { std::ofstream(root / rel) << "x"; }
  std::string rel(const stdfs::path& p) {
    auto r = p.lexically_relative(root).string();
    return r == "." ? "" : r;
  }
  std::vector<std::string> run(WalkConfig c, std::vector<std::string>* errors = nullptr) {
    auto w = into_walk(std::move(c));
    std::vector<std::string> out;
    while (auto e = next_entry(*w)) {
      if (*e)
        out.push_back(rel((*e)->path));
      else if (errors)
        errors->push_back(e->error().message());
    }
    return out;
  }
  WalkConfig cfg() {
    WalkConfig c;
    c.root = root;
    c.sort_by_name = true;
    return c;
  }
};

}  // namespace

TEST_F(WalkFs, OrdersDepthsAndHidden) {
  using V = std::vector<std::string>;
  EXPECT_EQ(run(cfg()),
            (V{"", ".git", ".git/objects", ".git/objects/o", "a", "a/x", "a/y", "a/y/z", "b"}));
  auto c = cfg();
  c.show_hidden = false;
  EXPECT_EQ(run(c), (V{"", "a", "a/x", "a/y", "a/y/z", "b"}));
  c.max_depth = 1;
  EXPECT_EQ(run(c), (V{"", "a", "b"}));
  c.max_depth = 0;
  EXPECT_EQ(run(c), (V{""}));
  c = cfg();
  c.show_hidden = false;
  c.contents_first = true;
  c.min_depth = 1;
  EXPECT_EQ(run(c), (V{"a/x", "a/y/z", "a/y", "a", "b"}));
  c.min_depth = 0;
  EXPECT_EQ(run(c).back(), "");
}

TEST_F(WalkFs, RootThatIsAFile) {
  auto c = cfg();
  c.root = root / "b";
  auto w = into_walk(c);
  auto e = next_entry(*w);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->depth, 0u);
  EXPECT_TRUE((*e)->is_file);
  EXPECT_FALSE(next_entry(*w));
  c.min_depth = 1;
  EXPECT_TRUE(run(c).empty());
}

TEST_F(WalkFs, SkipCurrentDirKeepsHeldEntry) {
  auto c = cfg();
  c.show_hidden = false;
  c.contents_first = true;
  auto w = into_walk(c);
  std::vector<std::string> got;
  while (auto e = next_entry(*w)) {
    got.push_back(rel((*e)->path));
    if (rel((*e)->path) == "a/x") skip_current_dir(*w);  // rest of "a" is skipped
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a/x", "a", "b", ""}));

  c.contents_first = false;
  auto w2 = into_walk(c);
  got.clear();
  while (auto e = next_entry(*w2)) {
    got.push_back(rel((*e)->path));
    if (rel((*e)->path) == "a") skip_current_dir(*w2);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"", "a", "b"}));
}

TEST_F(WalkFs, LinksCyclesAndRootLinks) {
  stdfs::create_directory_symlink(root / "a", root / "a" / "y" / "up");
  stdfs::create_directory_symlink(root / "a", root / "link-root");
  auto c = cfg();
  c.show_hidden = false;
  // Not following: the link is yielded as a link, never entered.
  auto plain = run(c);
  EXPECT_NE(std::find(plain.begin(), plain.end(), "a/y/up"), plain.end());
  EXPECT_EQ(
      std::count_if(plain.begin(), plain.end(), [](auto& s) { return s.starts_with("a/y/up/"); }),
      0);

  c.follow_links = true;
  std::vector<std::string> errors;
  auto followed = run(c, &errors);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "symbolic link cycle: " + (root / "a/y/up").string() +
                           " leads back to its ancestor " + (root / "a").string());
  EXPECT_NE(std::find(followed.begin(), followed.end(), "b"), followed.end());  // walk went on

  // A root that is a link: followed for a scan, never for a contents-first (deletion) walk.
  auto r = cfg();
  r.root = root / "link-root";
  EXPECT_GT(run(r).size(), 1u);
  r.contents_first = true;
  auto w = into_walk(r);
  auto only = next_entry(*w);
  ASSERT_TRUE(only && *only);
  EXPECT_TRUE((*only)->is_symlink);
  EXPECT_FALSE((*only)->is_dir);
  EXPECT_FALSE(next_entry(*w));
}

TEST_F(WalkFs, MaxOpenOneStillYieldsEverythingOnce) {
  stdfs::path deep = root / "d";
  for (int i = 0; i < 12; ++i) {
    deep /= "n" + std::to_string(i);
    stdfs::create_directories(deep);
    std::ofstream(deep / "f1") << "x";
    std::ofstream(deep / "f2") << "x";
  }
  WalkConfig c;
  c.root = root;
  max_open(c, 0);
  EXPECT_EQ(*c.max_open, 1u);
  auto got = run(c);
  std::multiset<std::string> uniq(got.begin(), got.end());
  size_t expected = 0;
  for (auto it = stdfs::recursive_directory_iterator(root);
       it != stdfs::recursive_directory_iterator(); ++it)
    ++expected;
  EXPECT_EQ(got.size(), expected + 1);
  for (auto& s : got) EXPECT_EQ(uniq.count(s), 1u) << s;
}

TEST_F(WalkFs, UnreadableDirectoryYieldsOneError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  stdfs::create_directory(root / "locked");
  chmod((root / "locked").c_str(), 0);
  auto c = cfg();
  std::vector<std::string> errors;
  auto got = run(c, &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("IO error for operation on " + (root / "locked").string()));
}

TEST_F(WalkFs, MissingRootIsAnError) {
  WalkConfig c;
  c.root = root / "missing";
  auto w = into_walk(c);
  auto e = next_entry(*w);
  ASSERT_TRUE(e);
  ASSERT_FALSE(*e);
  EXPECT_EQ(e->error().kind, common::IoKind::NotFound);
  EXPECT_TRUE(e->error().message().starts_with("IO error for operation on "));
  EXPECT_FALSE(next_entry(*w));
}

TEST_F(WalkFs, DirectoryGoneBeforeOpeningYieldsOneErrorAndTheWalkGoesOn) {
  stdfs::create_directories(root / "c" / "inner");
  auto c = cfg();
  c.show_hidden = false;
  auto w = into_walk(c);
  std::vector<std::string> got, errors;
  while (auto e = next_entry(*w)) {
    if (!*e) {
      errors.push_back(e->error().message());
      continue;
    }
    got.push_back(rel((*e)->path));
    if (got.back() == "a") stdfs::remove_all(root / "b"), stdfs::remove_all(root / "c");
  }
  // "b" was a file and is simply gone; "c" was listed as a directory and cannot be opened.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "IO error for operation on " + (root / "c").string() + ": No such file or directory");
  EXPECT_EQ(got.back(), "c");
}
