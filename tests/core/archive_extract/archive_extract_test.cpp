/*
 * Runs the extractor on real zip and tar archives and checks what reaches the disk and which error
 * kind comes back. The archives are built by generated Python scripts in temporary folders and
 * extracted into destinations created beforehand; the files, links and modes found there are then
 * compared. The last test calls the name and link rules directly, without an archive.
 */
#include "core/archive_extract/archive_extract.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::archive_extract {
namespace {

namespace fs = std::filesystem;
using Kind = ExtractError::Kind;

// Builds an archive with Python's own writers, which put any name and link target in the
// archive as given, hostile ones included.
fs::path make_archive(const fs::path& dir, const std::string& name, const std::string& body) {
  const auto script = dir / (name + ".py");
  const auto out = dir / name;
  // The body finds the output path in `out` and must close the archive itself. Both paths go to
  // the shell in single quotes, so neither may contain one.
  test::write_file(script, "import io, sys, tarfile, zipfile\nout = sys.argv[1]\n" + body);
  const std::string cmd = "python3 '" + script.string() + "' '" + out.string() + "'";
  // ASSERT_EQ cannot be used in a function that returns a value, so a failed script is reported
  // with its body and the test runs on.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << body;
  return out;
}

// Opens a gzip tar as `t` and defines add(), which takes names and link targets unchecked. Only
// regular files carry data; links get size 0 and no body. Scripts built on this must end with
// t.close().
const char* kTarHelpers =
    "t = tarfile.open(out, 'w:gz')\n"
    "def add(name, data=b'', kind=tarfile.REGTYPE, link='', mode=0o644):\n"
    "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.mode = mode\n"
    "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
    "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n";

TEST(ArchiveExtract, ZipEntriesLandInsideTheFolder) {
  test::TempDir t;
  auto zip = make_archive(t.path(), "ok.zip",
                          "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n"
                          "z.writestr('dir/', '')\n"
                          "z.writestr('a/../b.txt', 'bee')\n"
                          "z.writestr('deep/er/file.txt', 'x' * 1000)\n"
                          "z.close()\n");
  const auto dest = t.path() / "out";
  fs::create_directories(dest);
  ASSERT_TRUE(extract_file(zip, dest));
  EXPECT_TRUE(fs::is_directory(dest / "dir"));
  // The entry was named 'a/../b.txt': a '..' that stays within the folder is folded away, not
  // refused.
  EXPECT_EQ(test::slurp(dest / "b.txt"), "bee");
  EXPECT_EQ(test::slurp(dest / "deep/er/file.txt"), std::string(1000, 'x'));
  // Twice into the same folder overwrites; the in-memory road gives the same.
  const std::string bytes = test::slurp(zip);
  ASSERT_TRUE(extract_bytes(bytes, dest));
  EXPECT_EQ(test::slurp(dest / "b.txt"), "bee");
}

TEST(ArchiveExtract, HostileNamesAreRefusedAndNothingAfterIsWritten) {
  struct Case {
    const char* name;
    const char* entry;
  };
  for (auto c : {Case{"dotdot", "../evil.txt"}, Case{"abs", "/tmp/evil.txt"},
                 Case{"nested", "a/../../evil.txt"}, Case{"drive", "C:\\x\\evil.txt"},
                 Case{"backslash", "\\\\server\\evil.txt"}}) {
    test::TempDir t;
    auto zip =
        make_archive(t.path(), std::string(c.name) + ".zip",
                     std::string("z = zipfile.ZipFile(out, 'w')\n"
                                 "z.writestr(zipfile.ZipInfo(r'''") +
                         c.entry + "'''), 'bad')\nz.writestr('after.txt', 'x')\nz.close()\n");
    // With dest two levels down, '../evil.txt' and 'a/../../evil.txt' would both land in stage,
    // still inside the temporary folder, where the checks below can look for them.
    const auto dest = t.path() / "stage" / "out";
    fs::create_directories(dest);
    auto r = extract_file(zip, dest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Kind::unsafe_entry) << c.name << ": " << r.error().message();
    // This entry is harmless in itself, so its absence shows that extraction stopped at the bad
    // name instead of skipping it.
    EXPECT_FALSE(fs::exists(dest / "after.txt")) << c.name;
    EXPECT_FALSE(fs::exists(t.path() / "stage" / "evil.txt")) << c.name;
    EXPECT_FALSE(fs::exists(t.path() / "evil.txt")) << c.name;
  }
}

TEST(ArchiveExtract, TarLinksOnlyInsideTheFolder) {
  test::TempDir t;
  // A symlink target is relative to the link's own folder, so 'lib/up' needs '../bin/tool'. A hard
  // link target is a path from the archive root, hence plain 'bin/tool', and it must come after
  // the entry it names.
  auto good = make_archive(t.path(), "good.tgz",
                           std::string(kTarHelpers) +
                               "add('bin/tool', b'#!/bin/sh\\n', mode=0o755)\n"
                               "add('bin/alias', kind=tarfile.SYMTYPE, link='tool')\n"
                               "add('lib/up', kind=tarfile.SYMTYPE, link='../bin/tool')\n"
                               "add('hard', kind=tarfile.LNKTYPE, link='bin/tool')\n"
                               "t.close()\n");
  const auto dest = t.path() / "good";
  fs::create_directories(dest);
  auto r = extract_file(good, dest);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fs::read_symlink(dest / "bin/alias"), "tool");
  EXPECT_EQ(fs::read_symlink(dest / "lib/up"), "../bin/tool");
  // Holds only if both names are the same file on disk; a copy with equal bytes would fail.
  EXPECT_TRUE(fs::equivalent(dest / "hard", dest / "bin/tool"));
  struct stat st {};
  ::stat((dest / "bin/tool").c_str(), &st);
  EXPECT_TRUE(st.st_mode & 0100);

  // The link 'l' sits at the top level, so one net step up already leaves the folder: 'a/../../x'
  // goes down one and up two.
  for (const char* link : {"/etc/passwd", "../../outside", "sub/../../..", "a/../../x"}) {
    test::TempDir u;
    auto bad = make_archive(u.path(), "bad.tgz",
                            std::string(kTarHelpers) + "add('l', kind=tarfile.SYMTYPE, link=r'''" +
                                link + "''')\nt.close()\n");
    const auto d = u.path() / "out";
    fs::create_directories(d);
    auto b = extract_file(bad, d);
    ASSERT_FALSE(b) << link;
    EXPECT_EQ(b.error().kind, Kind::unsafe_entry) << link;
    // symlink_status looks at the link itself; following it would miss a link left behind with a
    // dangling target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "l"))) << link;
  }
  // A link made inside is never written through by a later entry.
  test::TempDir v;
  // The link to 'sub' is acceptable by itself. The third entry is the refused one, since 'l/y'
  // would resolve to 'sub/y'.
  auto through = make_archive(v.path(), "through.tgz",
                              std::string(kTarHelpers) +
                                  "add('sub/x', b'1')\n"
                                  "add('l', kind=tarfile.SYMTYPE, link='sub')\n"
                                  "add('l/y', b'2')\nt.close()\n");
  const auto d = v.path() / "out";
  fs::create_directories(d);
  auto thr = extract_file(through, d);
  ASSERT_FALSE(thr);
  EXPECT_EQ(thr.error().kind, Kind::unsafe_entry);
  EXPECT_FALSE(fs::exists(d / "sub/y"));
  // A hard link to a file outside the folder is refused.
  auto hard =
      make_archive(v.path(), "hard.tgz",
                   std::string(kTarHelpers) +
                       "add('h', kind=tarfile.LNKTYPE, link='../../etc/passwd')\nt.close()\n");
  const auto d2 = v.path() / "out2";
  fs::create_directories(d2);
  auto h = extract_file(hard, d2);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, Kind::unsafe_entry);
  // Links refused outright when the caller wants none.
  const auto d3 = v.path() / "out3";
  fs::create_directories(d3);
  // The same archive was extracted above with default options, so only the link policy can refuse
  // it here.
  EXPECT_FALSE(extract_file(good, d3, Options{{}, Links::refuse}));
}

TEST(ArchiveExtract, SizeCapsAndBrokenArchives) {
  test::TempDir t;
  auto zip =
      make_archive(t.path(), "big.zip",
                   "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n"
                   "z.writestr('small', 'ok')\nz.writestr('big', 'x' * 100000)\nz.close()\n");
  const auto dest = t.path() / "out";
  fs::create_directories(dest);
  // The entries hold 2 and 100000 bytes: 'small' fits under the cap of 1000 and 'big' does not.
  Options o;
  o.limits.max_entry_bytes = 1000;
  auto r = extract_file(zip, dest, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::too_large);
  EXPECT_FALSE(fs::exists(dest / "big"));  // refused on its declared size, before a byte
  // Here the cap is on the sum: 2 + 100000 exceeds 50000.
  Options total;
  total.limits.max_total_bytes = 50000;
  auto r2 = extract_file(zip, dest, total);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, Kind::too_large);
  Options few;
  few.limits.max_entries = 1;
  EXPECT_FALSE(extract_file(zip, dest, few));

  auto e = extract_bytes("this is not an archive at all", dest);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, Kind::archive);
  // A zip keeps its central directory at the end, so the first half alone has lost its index.
  const std::string bytes = test::slurp(zip);
  auto cut = extract_bytes(std::string_view(bytes).substr(0, bytes.size() / 2), dest);
  EXPECT_FALSE(cut);
}

TEST(ArchiveExtract, EntryPathRules) {
  // Empty and '.' parts drop out, '..' removes the part before it, and a trailing slash is not
  // kept.
  EXPECT_EQ(*sanitize_entry_path("a/./b//c"), "a/b/c");
  EXPECT_EQ(*sanitize_entry_path("a/../b.txt"), "b.txt");
  EXPECT_EQ(*sanitize_entry_path("dir/"), "dir");
  // Refused are names that reduce to nothing, start with either slash, climb above the top, or
  // hold a colon in any part.
  for (auto bad : {"", "/x", "\\x", "..", "a/../..", "C:x", "a/b:c", "./"})
    EXPECT_FALSE(sanitize_entry_path(bad)) << bad;
  // The length is given because a plain literal would end at the NUL and test only 'a'.
  EXPECT_FALSE(sanitize_entry_path(std::string_view("a\0b", 3)));
  // The target is resolved from the link's folder: '../x' from 'a/b' gives 'a/x', and '../x/y'
  // from 'a' gives 'x/y'. From 'a', '../../x' ends one level above the top.
  EXPECT_TRUE(link_target_stays_inside("a/b/l", "../x"));
  EXPECT_TRUE(link_target_stays_inside("a/l", "../x/y"));
  EXPECT_FALSE(link_target_stays_inside("a/l", "../../x"));
  // By text this is 'a/y', but if x were itself a symlink, '..' would be taken from where x
  // points, so a '..' after a name is refused.
  EXPECT_FALSE(link_target_stays_inside("a/l", "x/../y"));
  EXPECT_FALSE(link_target_stays_inside("l", "/x"));
  EXPECT_FALSE(link_target_stays_inside("l", ""));
}

}  // namespace
}  // namespace dorv::archive_extract
