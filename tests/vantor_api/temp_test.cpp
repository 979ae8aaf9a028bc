/*
 * Exercises temporary files and directories on the real file system: which names are accepted,
 * which permissions they get, when they are deleted, and how they can be kept or renamed. The
 * fixture gives each test a fresh root, and counting its entries shows what was left behind. Inner
 * blocks end the owners' lifetimes, so the checks after them see the effect of the destructors.
 */
#include "vantor_api/temp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace vantor_api;
using namespace vantor_api::platform::fs;
namespace stdfs = std::filesystem;

namespace {

struct TempFs : ::testing::Test {
  stdfs::path root;
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-temp-test-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override { stdfs::remove_all(root); }
  std::string read(const stdfs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Counts direct children only; a subdirectory adds one whatever it contains.
  size_t entries() { return std::distance(stdfs::directory_iterator(root), {}); }
};

}  // namespace

TEST_F(TempFs, NamePartRule) {
  // A part may have up to 128 characters. "." and ".." are refused as whole parts while "..." and
  // ".a" pass, and control characters are refused even when encoded in two bytes, as C2 85 is.
  // That literal is split because a following b would be read as another hex digit.
  struct Case {
    std::string part;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {".", false},
      {"..", false},
      {"...", true},
      {".a", true},
      {"", true},
      {"a\tb", false},
      {"a\xC2\x85"
       "b",
       false},
      {"a|b", false},
      {"a/b", false},
      {"caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    // The setter accepts anything; a bad part is reported when the file is created.
    auto r = TempFileBuilder().prefix(c.part).create_in(root);
    EXPECT_EQ(bool(r), c.ok) << c.part;
    if (!r) {
      EXPECT_EQ(r.error().message(), "invalid temporary-file prefix");
      EXPECT_EQ(r.error().kind, common::IoKind::InvalidInput);
    }
  }
  EXPECT_EQ(TempFileBuilder().suffix("x|").create_in(root).error().message(),
            "invalid temporary-file suffix");
  EXPECT_EQ(temp_dir_in(root, "x|").error().message(), "invalid temporary-directory prefix");
}

TEST_F(TempFs, NamesModesAndDeletion) {
  {
    auto f = TempFileBuilder().prefix("").suffix("").create_in(root);
    ASSERT_TRUE(f);
    // With no prefix or suffix only the generated part remains, which is 16 characters long.
    EXPECT_EQ(f->path().filename().string().size(), 16u);
    struct stat st;
    ASSERT_EQ(stat(f->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto g = TempFileBuilder().prefix("one").prefix("two").suffix(".wav").create_in(root);
    auto name = g->path().filename().string();
    // The second prefix replaces the first: 3 + 16 + 4 = 23 characters.
    EXPECT_TRUE(name.starts_with("two") && name.ends_with(".wav") && name.size() == 23) << name;
  }
  EXPECT_EQ(entries(), 0u);  // dropped files are gone
}

TEST_F(TempFs, RelativeAndEmptyDirectory) {
  auto cwd = stdfs::current_path();
  stdfs::current_path(root);
  stdfs::create_directory("sub");
  auto f = named_temp_file_with_prefix("sub", ".tmp");
  // Restored before the assertion, so a failure does not leave the process inside a directory that
  // teardown deletes. The path checked below must have been made absolute at creation, as the
  // working directory is different by then.
  stdfs::current_path(cwd);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path().parent_path(), root / "sub");
  // An empty directory is an error and does not stand for the current one.
  EXPECT_EQ(named_temp_file_with_prefix("", "x").error().message(),
            "cannot make an empty path absolute");
}

TEST_F(TempFs, PersistReplacesAndNoclobberRefuses) {
  auto target = root / "settings.json";
  std::ofstream(target) << "old";
  auto f = named_temp_file_with_prefix(root, ".tmp");
  ASSERT_TRUE(f->file().write_all("new"));
  auto kept = persist_temp_file(std::move(*f), target);
  ASSERT_TRUE(kept);
  EXPECT_EQ(read(target), "new");
  // One entry means the temporary name was moved onto the target, not copied.
  EXPECT_EQ(entries(), 1u);

  {
    auto g = named_temp_file_with_prefix(root, ".tmp");
    ASSERT_TRUE(g->file().write_all("clobber"));
    auto r = persist_temp_file_noclobber(std::move(*g), target);
    ASSERT_FALSE(r);
    // The failure value holds the I/O error together with the file, hence error().error.
    EXPECT_EQ(r.error().error.kind, common::IoKind::AlreadyExists);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries(), 2u);  // the temporary file came back with the error
  }
  EXPECT_EQ(entries(), 1u);  // and is deleted when dropped

  auto h = named_temp_file_with_prefix(root, ".tmp");
  auto fresh = root / "fresh";
  // The same call succeeds when the target does not exist yet.
  ASSERT_TRUE(persist_temp_file_noclobber(std::move(*h), fresh));
  EXPECT_TRUE(stdfs::exists(fresh));
}

TEST_F(TempFs, KeepAndIntoPath) {
  stdfs::path kept_path;
  {
    auto f = named_temp_file_with_prefix(root, "k");
    auto k = keep_temp_file(std::move(*f));
    ASSERT_TRUE(k);
    // Only the plain path leaves the block; no object that would delete the file remains.
    kept_path = *k;
  }
  EXPECT_TRUE(stdfs::exists(kept_path));
  stdfs::path p;
  {
    auto f = named_temp_file_with_prefix(root, "p");
    // Unlike keeping, this hands deletion on to tp: the file exists while tp lives and is gone
    // after the block.
    auto tp = temp_file_into_path(std::move(*f));
    p = tp.path();
    EXPECT_TRUE(stdfs::exists(p));
  }
  EXPECT_FALSE(stdfs::exists(p));
}

TEST_F(TempFs, Directories) {
  stdfs::path gone, kept;
  {
    auto d = temp_dir_in(root, "dorv-remote-auth-");
    ASSERT_TRUE(d);
    gone = d->path();
    // The prefix has 17 characters and the generated part 16.
    EXPECT_EQ(gone.filename().string().size(), 17u + 16u);
    // Leaves the directory non-empty, so dropping d has to delete its contents as well.
    std::ofstream(gone / "inner") << "x";
    struct stat st;
    stat(gone.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto e = temp_dir_in(root, "keep");
    kept = keep_temp_dir(std::move(*e));
  }
  EXPECT_FALSE(stdfs::exists(gone));
  EXPECT_TRUE(stdfs::is_directory(kept));
  auto n = new_temp_dir();
  ASSERT_TRUE(n);
  // The default directory name is 10 characters in total. It is not created under root, so its
  // removal depends on n going out of scope.
  EXPECT_EQ(n->path().filename().string().size(), 10u);
  auto anon = new_temp_file();
  ASSERT_TRUE(anon);
  ASSERT_TRUE(anon->write_all("abc"));
  // Writing left the position at 3; without going back, the read below would find the end of the
  // file.
  ASSERT_TRUE(anon->seek(0));
  char b[8];
  EXPECT_EQ(*anon->read(b), 3u);
}
