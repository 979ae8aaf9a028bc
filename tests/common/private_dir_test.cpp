/*
 * Creates chains of private folders, and checks their modes under several umasks, the treatment of
 * folders that already exist, and the error when a file is in the way.
 */
#include "common/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so the destructor puts the old one back even when an
// ASSERT returns early.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(PrivateDirs, EveryFolderMadeIs0700WhateverTheUmask) {
  // Under 0777 mkdir alone would give mode 0000, and an ordinary user could not then create b
  // inside a. So a needs its final mode before the next level is made.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    dorv::test::TempDir t("dorv-private-dir");
    fs::create_directory(t.path() / "kept");
    fs::permissions(t.path() / "kept", fs::perms(0755));
    {
      ScopedUmask u(mask);
      ASSERT_TRUE(common::create_private_dirs(t.path() / "kept" / "a" / "b"));
      ASSERT_TRUE(common::create_private_dirs(t.path() / "kept" / "a" / "b"));  // exists: fine
    }
    EXPECT_EQ(mode_of(t.path() / "kept" / "a"), 0700u) << "umask " << mask;
    EXPECT_EQ(mode_of(t.path() / "kept" / "a" / "b"), 0700u) << "umask " << mask;
    EXPECT_EQ(mode_of(t.path() / "kept"), 0755u);  // an existing folder keeps its mode
  }
}

TEST(PrivateDirs, AnOpenFolderOfOursIsClosedWhenAsked) {
  dorv::test::TempDir t("dorv-private-dir");
  const auto dir = t.path() / ".dorv";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0777));
  // By default an existing folder is accepted with its mode untouched, even 0777.
  ASSERT_TRUE(common::create_private_dirs(dir));
  EXPECT_EQ(mode_of(dir), 0777u);
  ASSERT_TRUE(common::create_private_dirs(dir, common::ExistingDir::make_private));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(PrivateDirs, AFileInThePathIsNamed) {
  dorv::test::TempDir t("dorv-private-dir");
  std::ofstream(t.path() / "file") << "x";
  auto r = common::create_private_dirs(t.path() / "file" / "sub");
  ASSERT_FALSE(r);
  // The error names the part that blocks the way, not the whole path asked for.
  EXPECT_EQ(r.error().path, t.path() / "file");
  EXPECT_EQ(r.error().message(), (t.path() / "file").string() + ": Not a directory");
}

}  // namespace
