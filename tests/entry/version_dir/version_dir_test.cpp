/*
 * Checks the per-version image folders that hold a copy or hard link of the running executable. An
 * image folder is named by version and content hash, gets a last-used stamp, and is protected by a
 * lease while a process uses it. The tests follow that life: hashing the executable, installing
 * its image, replacing a stale one, collecting old folders, and linking aliases. Leases are held
 * by the test process itself, so a test must release one before it expects the folder to be
 * removed.
 */
#include "entry/version_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/file_lock.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv::version_dir;

namespace {
// A temporary home with a small executable inside it, removed with everything in it when the test
// ends. Because both sit on one file system, an image made here can be a hard link.
struct Home {
  fs::path home, exe;
  Home() {
    char tmpl[] = "/tmp/dorv-versions-XXXXXX";
    home = ::mkdtemp(tmpl);
    exe = home / "bin" / "dorv";
    fs::create_directories(exe.parent_path());
    write_exe("build one");
  }
  ~Home() { fs::remove_all(home); }
  // Truncates and rewrites the file in place, so it keeps its inode. The shared hash test relies
  // on that, since its entry is keyed by device and inode. An image hard-linked to this file would
  // change along with it.
  void write_exe(std::string_view bytes) {
    std::ofstream(exe, std::ios::trunc) << bytes;
    fs::permissions(exe, fs::perms::owner_all);
  }
  fs::path versions() const { return versions_dir(home); }
};
// The stream is a temporary, closed at the end of the statement, so the bytes can be read on the
// next line. The parent folder must already exist.
void write(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::trunc) << s;
}
}  // namespace

TEST(VersionImage, EnsureInstallsStampsAndLeases) {
  Home h;
  auto v = ensure_version_image(h.home, h.exe);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->filename().string().starts_with("v2.8.78-"));
  // The name is the version, a dash and 16 characters of the content hash.
  EXPECT_EQ(v->filename().string().size(), std::string("v2.8.78-").size() + 16);
  struct stat a {
  }, b{};
  ::stat(h.exe.c_str(), &a);
  ::stat(image_exe_path(*v).c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);  // a hard link where the file system allows one
  EXPECT_TRUE(fs::exists(*v / "last-used"));
  // Our shared lease keeps any exclusive lock away.
  int fd = ::open((*v / ".lease").c_str(), O_WRONLY);
  // A fresh open has its own open file description, so the shared lease blocks it even though both
  // belong to this process.
  EXPECT_EQ(dorv::file_lock::try_lock(fd, dorv::file_lock::Mode::exclusive), false);
  ::close(fd);
  EXPECT_EQ(ensure_version_image(h.home, h.exe), v);  // again: same folder, nothing new
  release_version_lease(*v);
}

// A home on another file system than the executable gets a copy: made once per build, checked by
// size and content afterwards, and replaced when it no longer holds the build.
TEST(VersionImage, ACopiedImageIsReusedAndEarlierBuildsOfTheVersionGo) {
  Home h;
  char tmpl[] = "/dev/shm/dorv-exe-XXXXXX";
  if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm here";
  const fs::path exe_dir = tmpl;
  struct stat home_st {
  }, exe_st{};
  ::stat(h.home.c_str(), &home_st);
  ::stat(exe_dir.c_str(), &exe_st);
  // On one file system the image could be a hard link and the copy path would not run, so the test
  // is skipped. The executable's folder lies outside the home and has to be removed by hand.
  if (home_st.st_dev == exe_st.st_dev) {
    fs::remove_all(exe_dir);
    GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
  }
  const fs::path exe = exe_dir / "dorv";
  auto write_exe = [&](std::string_view bytes) {
    std::ofstream(exe, std::ios::trunc) << bytes;
    fs::permissions(exe, fs::perms::owner_all);
  };
  auto inode = [](const fs::path& p) {
    struct stat st {};
    // A missing file gives 0, so a vanished image also fails the comparison with the inode noted
    // earlier.
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  write_exe("build one");
  auto first = ensure_version_image(h.home, exe);
  ASSERT_TRUE(first) << first.error().message();
  const auto image = image_exe_path(*first);
  EXPECT_NE(inode(image), inode(exe));  // a copy: no hard link across file systems
  const auto copied = inode(image);
  // A repeated call must reuse the image; an unchanged inode shows that it was not replaced by a
  // new file.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ensure_version_image(h.home, exe), first);
  EXPECT_EQ(inode(image), copied) << "the image of this build was copied again";

  // An image whose bytes no longer match (same size) is replaced by the build.
  write(image, "build ONE");
  // The changed text has the same nine bytes in length, so size alone cannot reveal it. Moving the
  // time an hour ahead makes the timestamp differ even where file times tick coarsely.
  fs::last_write_time(image, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(ensure_version_image(h.home, exe), first);
  EXPECT_EQ(slurp(image), "build one");
  // Four calls have asked for this image by now, yet one release is enough. Without it the folder
  // would still be leased and the second build could not remove it.
  release_version_lease(*first);

  // A new build of the same version: earlier builds go unless a process holds their lease; other
  // versions wait for the collection.
  const auto leased = h.versions() / "v2.8.78-00000000000000aa";
  const auto other_version = h.versions() / "v0.0.1-00000000000000bb";
  // These folders hold no real image; their names alone tell an earlier build of this version from
  // a build of another version.
  for (const auto& p : {leased, other_version}) fs::create_directories(p / "image");
  ASSERT_TRUE(take_version_lease(leased));
  write_exe("build two");
  auto second = ensure_version_image(h.home, exe);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_TRUE(fs::exists(leased));
  EXPECT_TRUE(fs::exists(other_version));
  EXPECT_EQ(slurp(image_exe_path(*second)), "build two");
  release_version_lease(leased);
  release_version_lease(*second);
  fs::remove_all(exe_dir);
}

TEST(VersionImage, FolderFollowsContentNotTouches) {
  Home h;
  // The first call runs before the versions folder exists and the second with it in place; both
  // must name the same folder.
  auto first = sync_version_image(h.home, h.exe);
  fs::create_directories(h.versions());
  auto cached = sync_version_image(h.home, h.exe);
  ASSERT_TRUE(first && cached);
  EXPECT_EQ(*first, *cached);
  fs::last_write_time(h.exe, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(sync_version_image(h.home, h.exe), first);  // rehashed, same bytes
  h.write_exe("build two");
  auto second = sync_version_image(h.home, h.exe);
  EXPECT_NE(second, first);
  // The first eight characters are `v2.8.78-`, so the version part stays and only the hash part
  // differs.
  EXPECT_EQ(second->filename().string().substr(0, 8), first->filename().string().substr(0, 8));
  EXPECT_FALSE(sync_version_image(h.home, h.home / "missing"));
}

TEST(VersionImage, EveryHomeOfTheUserSharesOneHashOfAFileUntilItChanges) {
  Home a;
  auto first = sync_version_image(a.home, a.exe);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(a.exe.c_str(), &st), 0);
  const char* tmp = std::getenv("TMPDIR");
  // Rebuilds the path of the shared entry: one folder per user under `TMPDIR`, or under `/tmp`
  // when that variable is unset or not absolute, and one file per device and inode.
  const fs::path entry = fs::path(tmp && *tmp == '/' ? tmp : "/tmp") /
                         ("dorv-" + std::to_string(::geteuid())) / "image-hash" /
                         (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino));
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(fs::status(entry.parent_path().parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  // Another home (no `.image-hash` of its own) takes the shared hash: a planted one shows it.
  std::string text;
  std::getline(std::ifstream(entry), text);
  // The hash is the last field of the line. The fields before it are kept, so the entry still
  // matches the file and only the hash is false.
  const std::string planted = text.substr(0, text.rfind(' ') + 1) + std::string(64, 'a');
  write(entry, planted);
  Home b;
  const std::string name = first->filename().string();
  // The planted hash is 64 times `a`, so a folder name ending in 16 of them proves that the entry
  // was used and the file was not hashed again.
  EXPECT_EQ(sync_version_image(b.home, a.exe)->filename().string(),
            name.substr(0, name.rfind('-') + 1) + std::string(16, 'a'));
  // The same bytes written again under the same modification time still change the change time.
  auto mtime = fs::last_write_time(a.exe);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // file times tick coarsely
  a.write_exe("build one");
  fs::last_write_time(a.exe, mtime);
  // Another new home has no hash of its own, so the shared entry is consulted again. Getting the
  // real name back shows that the planted hash was dropped once the file's change time moved.
  Home c;
  auto again = sync_version_image(c.home, a.exe);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->filename(), first->filename());
  // The entry lies outside the temporary homes, so their destructors would leave it behind.
  fs::remove(entry);
}

TEST(VersionImage, CollectionRules) {
  Home h;
  auto versions = h.versions();
  const std::int64_t now = 10'000'000;
  // Makes a folder with the given last-used text, or with no stamp file at all when none is given.
  auto make = [&](const std::string& name, std::optional<std::string> used) {
    fs::create_directories(versions / name);
    if (used) write(versions / name / "last-used", *used);
    return versions / name;
  };
  // The stamp is as old as it can usefully be, so only being passed as the current folder protects
  // this one.
  auto current = make("vcurrent", "1");
  // The limit is two days, 172,800 seconds: one second less is kept, and exactly that age is
  // removed.
  auto edge = make("vkept-edge", std::to_string(now - 172'799));
  auto old = make("vold", std::to_string(now - 172'800));
  auto future = make("vfuture", std::to_string(now + 5000));
  // A stamp that cannot be read as a number does not count as old. The folder is kept and stamped
  // with the present time, so its two days start now.
  auto unstamped = make("vunstamped", "junk");
  auto leased = make("vleased", "1");
  // Its stamp is just as old, but the name does not start with `v`, so the collection leaves it
  // alone.
  auto other = make("other", "1");
  // A `.gc-` folder goes without any stamp or waiting time.
  auto leftover = make(".gc-vx-123", std::nullopt);
  ASSERT_TRUE(take_version_lease(leased));

  auto r = gc_old_versions(versions, current, now);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->skipped);
  // Two folders disappear, `vold` and the `.gc-` leftover, but only one is counted. The three
  // counts add up to five of the eight folders made above.
  EXPECT_EQ(r->counts.removed, 1u);
  EXPECT_EQ(r->counts.in_use, 1u);
  EXPECT_EQ(r->counts.kept, 3u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(leftover));
  for (const auto& p : {current, edge, future, unstamped, leased, other})
    EXPECT_TRUE(fs::exists(p)) << p;
  std::ifstream in(unstamped / "last-used");
  std::string stamp((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stamp, std::to_string(now));
  release_version_lease(leased);

  // The stamp is the user's alone, whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat((versions / ".last-gc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Within a day of the last run (or before a stamp in the future) nothing runs.
  EXPECT_TRUE(gc_old_versions(versions, current, now + 86'399)->skipped);
  write(versions / ".last-gc", std::to_string(now + 100'000));
  EXPECT_TRUE(gc_old_versions(versions, current, now + 50'000)->skipped);
  // The stamp was moved to 100,000 seconds after `now`, so this call comes exactly 86,400 seconds
  // later, the first moment at which a run is allowed again.
  EXPECT_FALSE(gc_old_versions(versions, current, now + 186'400)->skipped);
}

TEST(VersionImage, NamesAndPaths) {
  EXPECT_EQ(service_name_from_version("/x/v2.8.78-0123456789abcdef"),
            "dorv-v2-8-78-0123456789abcdef");
  // The hash must be in lower case, and a name without a hash part gives no service name either.
  EXPECT_FALSE(service_name_from_version("/x/v2.8.78-0123456789ABCDEF"));
  EXPECT_FALSE(service_name_from_version("/x/v" + std::string(60, '1')));
  Home h;
  // An executable with another name is returned as it is, and no versions folder is created for
  // it.
  EXPECT_EQ(image_path_for_exe(h.home, h.home / "bin" / "gh"), h.home / "bin" / "gh");
  EXPECT_FALSE(fs::exists(h.versions()));
  // Only the shape of the path counts, since `v1` was never created: one version folder must stand
  // between the versions folder and `shims`.
  EXPECT_TRUE(is_version_subdir(h.home, h.versions() / "v1" / "shims", "shims"));
  EXPECT_FALSE(is_version_subdir(h.home, h.versions() / "shims", "shims"));
  auto v = ensure_version_image(h.home, h.exe);
  ASSERT_TRUE(v);
  ASSERT_TRUE(link_image_aliases(*v, *v / "shims", {"gh", "git"}, {LinkMethod::copy}));
  EXPECT_TRUE(fs::exists(*v / "shims" / "git"));
  // The shims folder of the installed image is found again by its name alone, one path for the one
  // version that has it.
  EXPECT_EQ(list_version_subdirs(h.home, "shims"), std::vector<fs::path>{*v / "shims"});
  release_version_lease(*v);
}

namespace {

using dorv::test::slurp;

// Nothing else in the folder: no temporary was left behind.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Runs the same replacement with a hard link and with a copy. In both cases the symbolic link
// itself must be replaced: writing through it would put the new build into `older`.
TEST(VersionImage, AnAliasReplacesALinkAtItsNameByEitherMethodAndLeavesNoTemporary) {
  for (auto method : {LinkMethod::hard_link, LinkMethod::copy}) {
    Home h;
    const fs::path bin = h.exe.parent_path();
    write(bin / "older", "older build");
    const fs::path alias = bin / "dorv-alias";
    fs::create_symlink(bin / "older", alias);
    ASSERT_TRUE(install_alias_link(h.exe, alias, {method}));
    EXPECT_FALSE(fs::is_symlink(alias));
    EXPECT_EQ(slurp(alias), "build one");
    EXPECT_EQ(slurp(bin / "older"), "older build");  // what the link named is left alone
    // The alias has to be executable by its owner whichever method made it, so a copy must carry
    // the permissions over.
    EXPECT_EQ(fs::status(alias).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(entries(bin), 3u);  // dorv, dorv-alias and older
  }
}

TEST(VersionImage, AnAliasThatCannotBeMadeSaysWhyAndKeepsWhatStoodThere) {
  Home h;
  const fs::path alias = h.exe.parent_path() / "dorv-alias";
  write(alias, "kept");
  // The source does not exist, so both methods in the list fail in turn. The old file must survive
  // that, which means it cannot be removed before a replacement is ready.
  auto r = install_alias_link(h.home / "absent", alias, {LinkMethod::hard_link, LinkMethod::copy});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(alias.string()), std::string::npos) << r.error().message();
  EXPECT_EQ(slurp(alias), "kept");
  EXPECT_EQ(entries(alias.parent_path()), 2u);  // dorv and dorv-alias
}

}  // namespace
