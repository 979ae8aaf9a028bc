#include "core/wendl_activate/alias_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::wendl_activate {
namespace {

namespace fs = std::filesystem;
using M = AliasMethod;
const std::vector<M> kAll = {M::HardLink, M::Symlink, M::Copy};

bool no_temporaries(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) return false;
  return true;
}

TEST(AliasLink, HardLinkThenAlreadyCurrent) {
  test::TempDir t;
  const auto target = t.path() / "dorv";
  test::write_file(target, "binary-1");
  const auto alias = t.path() / "aliases" / "gh";
  auto r = install_alias_link(target, alias, kAll);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, M::HardLink);
  EXPECT_TRUE(fs::equivalent(target, alias));
  auto again = install_alias_link(target, alias, kAll);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, M::AlreadyCurrent);
  // An empty list still answers AlreadyCurrent for a current alias.
  EXPECT_EQ(*install_alias_link(target, alias, {}), M::AlreadyCurrent);
  EXPECT_TRUE(no_temporaries(alias.parent_path()));
}

TEST(AliasLink, CopyIsCurrentOnlyWhileItsBytesMatch) {
  test::TempDir t;
  const auto target = t.path() / "dorv";
  test::write_file(target, "AAAAAAAA");
  ::chmod(target.c_str(), 0755);
  const auto alias = t.path() / "copy";
  ASSERT_EQ(*install_alias_link(target, alias, {M::Copy}), M::Copy);
  EXPECT_EQ(*install_alias_link(target, alias, {M::Copy}), M::AlreadyCurrent);
  // Same size, same modification time, other bytes: a stale copy, replaced.
  struct stat before {};
  ::stat(alias.c_str(), &before);
  test::write_file(alias, "BBBBBBBB");
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, alias.c_str(), times, 0);
  ::chmod(alias.c_str(), 0755);
  EXPECT_FALSE(alias_is_current(fs::canonical(target), alias));
  EXPECT_EQ(*install_alias_link(target, alias, {M::Copy}), M::Copy);
  EXPECT_EQ(test::slurp(alias), "AAAAAAAA");
  // A rebuilt target makes the copy stale.
  test::write_file(target, "CCCCCCCCCC");
  EXPECT_EQ(*install_alias_link(target, alias, {M::Copy}), M::Copy);
  EXPECT_EQ(test::slurp(alias), "CCCCCCCCCC");
}

TEST(AliasLink, LinkToAnotherFileIsReplaced) {
  test::TempDir t;
  const auto target = t.path() / "dorv";
  const auto other = t.path() / "other";
  test::write_file(target, "x");
  test::write_file(other, "x");
  const auto alias = t.path() / "alias";
  fs::create_symlink(other, alias);
  EXPECT_FALSE(alias_is_current(fs::canonical(target), alias));
  EXPECT_EQ(*install_alias_link(target, alias, {M::Symlink}), M::Symlink);
  EXPECT_EQ(fs::read_symlink(alias), fs::canonical(target));
  EXPECT_TRUE(alias_is_current(fs::canonical(target), alias));
}

TEST(AliasLink, Failures) {
  test::TempDir t;
  const auto target = t.path() / "dorv";
  // A missing target fails before the alias folder is made.
  auto missing = install_alias_link(target, t.path() / "new" / "alias", kAll);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(t.path() / "new"));
  test::write_file(target, "x");
  auto none = install_alias_link(target, t.path() / "alias", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no link method allowed");
  // Every method failing (the alias's name is a non-empty folder) returns the last failure and
  // leaves no temporary.
  test::write_file(t.path() / "busy" / "inside", "y");
  auto busy = install_alias_link(target, t.path() / "busy", kAll);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(no_temporaries(t.path()));
  EXPECT_NE(alias_temp_name(t.path() / "gh"), alias_temp_name(t.path() / "gh"));
}

}  // namespace
}  // namespace dorv::wendl_activate
