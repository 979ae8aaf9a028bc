/*
 * Runs the trash command and the move beneath it on real files in a temporary folder. The command
 * tests go through a fixture that supplies folders, session, registration and output as callbacks,
 * so they need no daemon. The move tests call the lower functions directly: the rename, the copy
 * with its removal afterwards, and the helpers that compare volumes and read the mount table. In
 * copy mode the source is removed only as far as the copy recorded it, so the copy has to come
 * first and hand its record on.
 */
#include "guards/trash/trash.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/daemon/activity.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv;

namespace {
// The callbacks made by `env()` capture `this`, so the fixture must stay in place while an
// environment is in use.
struct Fixture {
  test::TempDir tmp{"dorv-trash"};
  // Declared after `tmp` because members are initialised in order. The canonical form keeps
  // expected paths equal to reported ones when the temporary folder is reached through a link.
  fs::path base = fs::canonical(tmp.path());
  fs::path trash = base / "home" / ".dorv" / "trash";
  std::string out, err;
  // Empty means outside a session, in which case a trashed entry gets no owner marker.
  std::optional<std::string> session;
  std::vector<daemon::activity::CreatedPathRecord> registered;
  // While this is false, registration fails with `daemon down`, which is the default for a test
  // that does not set it.
  bool registry_up = false;
  trash::TrashEnvironment env() {
    trash::TrashEnvironment e;
    e.trash_dir = [this]() -> common::Result<fs::path> { return trash; };
    e.state_dir = [this]() -> common::Result<fs::path> { return base / "state"; };
    e.session_id = [this] { return session; };
    e.register_created_entry =
        [this](const fs::path&,
               const daemon::activity::CreatedPathRecord& r) -> common::Result<void> {
      if (!registry_up) return common::fail("daemon down");
      registered.push_back(r);
      return {};
    };
    e.out = [this](std::string_view s) { out += s; };
    e.err = [this](std::string_view s) { err += s; };
    return e;
  }
  int run(trash::TrashOptions o, std::vector<fs::path> paths, bool cross = false) {
    out.clear();
    err.clear();
    return trash::run_trash_command(o, paths, cross, env());
  }
};
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}
}  // namespace

TEST(Trash, NoDaemonIsRefusedBeforeAnything) {
  Fixture f;
  touch(f.base / "a");
  // The status is 2 for a refused command, unlike the 1 for a path that fails. Even a dry run is
  // refused.
  EXPECT_EQ(f.run({.dry_run = true, .no_daemon = true}, {f.base / "a"}), 2);
  EXPECT_EQ(f.err, "error: trash operations require the dorv daemon; remove --no-daemon\n");
  EXPECT_TRUE(fs::exists(f.base / "a"));
  EXPECT_FALSE(fs::exists(f.trash));
}

TEST(Trash, DryRunReportsEveryPathAndFailsOnAMissingOne) {
  Fixture f;
  touch(f.base / "a");
  // The missing path comes first, which shows that its failure does not stop the ones after it.
  EXPECT_EQ(f.run({.dry_run = true}, {f.base / "missing", f.base / "a"}), 1);
  EXPECT_NE(f.err.find("error: stat " + (f.base / "missing").string() + ": "), std::string::npos);
  // Comparing the whole output also proves that the missing path printed nothing here.
  EXPECT_EQ(f.out, "would trash " + (f.base / "a").string() + " -> " + f.trash.string() + "\n");
  EXPECT_TRUE(fs::exists(f.base / "a"));
}

TEST(Trash, SameNamesGoToTwoFoldersWithMarkerAndRegistration) {
  Fixture f;
  touch(f.base / "one" / "x.txt");
  touch(f.base / "two" / "x.txt");
  f.session = "agent-7";
  f.registry_up = true;
  // Both sources have the same base name. Each gets a folder of its own in the trash, so the
  // second cannot overwrite the first.
  EXPECT_EQ(f.run({}, {f.base / "one" / "x.txt", f.base / "two" / "x.txt"}), 0) << f.err;
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(f.trash)) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& d : folders) {
    EXPECT_TRUE(fs::exists(d / "x.txt"));
    EXPECT_TRUE(fs::exists(d / ".dorv-trash-owner.json"));
  }
  ASSERT_EQ(f.registered.size(), 2u);
  EXPECT_EQ(f.registered[0].kind, "trash");
  // The `agent_id` of the record carries the original path, not the session id `agent-7`.
  EXPECT_EQ(f.registered[0].agent_id, (f.base / "one" / "x.txt").string());
  EXPECT_NE(f.out.find("trashed " + (f.base / "one" / "x.txt").string() + " -> "),
            std::string::npos);
}

TEST(Trash, OutsideASessionNoMarkerAndAFailedRegistrationOnlyWarns) {
  Fixture f;
  touch(f.base / "a");
  // `a` is moved although its registration fails, and `gone` leaves no folder behind, so the trash
  // ends up with one entry.
  EXPECT_EQ(f.run({}, {f.base / "a", f.base / "gone"}), 1);
  // Exactly one entry is required before the next line dereferences the iterator.
  ASSERT_EQ(std::distance(fs::directory_iterator(f.trash), fs::directory_iterator()), 1);
  auto folder = fs::directory_iterator(f.trash)->path();
  EXPECT_FALSE(fs::exists(folder / ".dorv-trash-owner.json"));
  EXPECT_NE(f.err.find("[dorv] warning: GC registration skipped for " + (folder / "a").string() +
                       ": daemon down\n"),
            std::string::npos);
  EXPECT_NE(f.err.find("error: stat " + (f.base / "gone").string()), std::string::npos);
}

TEST(TrashMove, StampsSuffixesAndVolumes) {
  using namespace daemon::activity;
  EXPECT_EQ(utc_stamp(0), "19700101T000000Z");
  EXPECT_EQ(utc_stamp(1710408605), "20240314T093005Z");
  EXPECT_EQ(unique_suffix(1, 0, 5, 0).size(), 6u);
  // Only the second argument differs, and that alone must change the suffix.
  EXPECT_NE(unique_suffix(1, 0, 5, 0), unique_suffix(1, 1, 5, 0));
  struct Case {
    const char* path;
    // Drive letters are raised to upper case, server and share names are lowered, the `\\?\`
    // prefix is dropped and the rest of the path is cut off. A POSIX path has no key.
    std::optional<std::string> key;
  } cases[] = {{"c:\\x", "C:"},
               {"\\\\?\\D:\\trash", "D:"},
               {"\\\\Server\\Share\\dir", "\\\\server\\share"},
               {"\\\\?\\UNC\\SRV\\S\\x", "\\\\srv\\s"},
               {"/home/u", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(volume_key(c.path), c.key) << c.path;
  EXPECT_FALSE(on_different_volumes("c:\\x", "C:\\trash"));
  EXPECT_TRUE(on_different_volumes("c:\\x", "D:\\trash"));
  // `/a` has no key, and a path without one does not count as being on another volume.
  EXPECT_FALSE(on_different_volumes("/a", "D:\\trash"));
  EXPECT_EQ(volume_label("/a/b"), "/");
  EXPECT_EQ(volume_label(""), "unknown");
}

TEST(TrashMove, FailuresCreateNothing) {
  using namespace daemon::activity;
  Fixture f;
  auto missing = move_to_unique_trash_dir(f.base / "nope", f.trash, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().op, "stat");
  // The source is examined before the trash root is created, so a bad path leaves no empty folder.
  EXPECT_FALSE(fs::exists(f.trash));
  auto root = move_to_unique_trash_dir("/", f.trash, false);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, TrashMoveError::Kind::NoBaseName);
  EXPECT_EQ(root.error().message(), "/ has no basename to trash");
  // Only EXDEV counts as another volume: a folder moved into its own trash fails its rename
  // with EINVAL, an ordinary failure that leaves the folder and an empty trash.
  touch(f.base / "own" / "kept.txt");
  fs::create_directories(f.base / "own" / "trash");
  auto inside = move_to_unique_trash_dir(f.base / "own", f.base / "own" / "trash", false);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, TrashMoveError::Kind::Io);
  EXPECT_EQ(inside.error().op, "rename");
  EXPECT_EQ(inside.error().error, std::make_error_code(std::errc::invalid_argument));
  EXPECT_TRUE(fs::exists(f.base / "own" / "kept.txt"));
  // This call would throw if the root itself were gone, so it checks both that the root survives
  // and that the folder made for the failed move does not.
  EXPECT_TRUE(fs::is_empty(f.base / "own" / "trash"));
  // Built by hand, since a test cannot count on having a second volume; only the wording is
  // checked.
  TrashMoveError cross;
  cross.kind = TrashMoveError::Kind::CrossVolume;
  cross.source = "C:\\x";
  cross.trash_root = "D:\\t";
  cross.source_volume = "C:";
  cross.trash_volume = "D:";
  EXPECT_EQ(cross.message(),
            "C:\\x is on volume C:, trash root D:\\t is on D:. Pass --cross-volume to copy + "
            "best-effort remove instead.");
}

TEST(TrashMove, CopyModeCopiesThenRemovesAndAudits) {
  using namespace daemon::activity;
  Fixture f;
  // Sends the audit log into the fixture, where it is read back below.
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (f.base / "state").string());
  touch(f.base / "src" / "a" / "b.txt");
  // The link must be copied as a link. Following it would pull the contents of `/etc` into the
  // trash.
  fs::create_symlink("/etc", f.base / "src" / "a" / "etc-link");
  // Source and trash share one temporary folder, yet `true` still makes the move copy, which is
  // how copy mode can be tested without a second volume.
  auto moved = move_to_unique_trash_dir(f.base / "src", f.trash, true);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(moved->copied);
  EXPECT_FALSE(fs::exists(f.base / "src"));
  EXPECT_TRUE(fs::exists(moved->dest / "a" / "b.txt"));
  EXPECT_TRUE(fs::is_symlink(moved->dest / "a" / "etc-link"));
  std::ifstream audit(f.base / "state" / "gc-audit.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(audit, line));
  EXPECT_NE(line.find("\"site\":\"trash.cross-volume-source\""), std::string::npos);
  EXPECT_NE(line.find("\"rule\":\"trash move completed\""), std::string::npos);
}

// The removal after a copy takes what the copy took and nothing else: what is written, changed
// or swapped in meanwhile stays in place (with the folders that hold it) and is named.
TEST(TrashMove, TheRemovalAfterACopyTakesOnlyWhatWasCopied) {
  using namespace daemon::activity;
  Fixture f;
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (f.base / "state").string());
  const fs::path src = f.base / "src";
  touch(src / "keep-same.txt");
  touch(src / "sub" / "old.txt");
  touch(src / "rewritten.txt");
  touch(src / "swapped" / "inner.txt");
  fs::create_directories(f.base / "dst");
  // `O_PATH` is enough for a folder that only serves as the starting point for names below it.
  int parent = ::open(f.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int dst = ::open((f.base / "dst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  ASSERT_GE(dst, 0);
  // The copy fills this record and the removal reads it. The changes to the source must be made
  // between the two calls, or they would be copied as well.
  CopiedEntries taken;
  auto copied = copy_tree_at(parent, "src", dst, "src", src, &taken);
  ASSERT_TRUE(copied) << copied.error().message();
  // While the copy ran (as seen by the removal): a new file, a file written anew, a folder
  // replaced by another of the same name.
  touch(src / "sub" / "new.txt");
  // The content grows from 1 to 14 bytes, so the file differs even where timestamps are too coarse
  // to show it.
  std::ofstream(src / "rewritten.txt") << "longer content";
  // The old folder is kept aside, so the new one cannot reuse its inode number.
  fs::rename(src / "swapped", f.base / "swapped-away");
  // Name and content match the copied folder; only the identity of the folder is different.
  touch(src / "swapped" / "inner.txt");
  auto left = remove_moved_source_at(parent, "src", src, taken);
  ::close(parent);
  ::close(dst);
  // The order of the leftovers is not part of what is tested.
  std::sort(left.begin(), left.end());
  // The replaced folder is named as a whole, without its `inner.txt`. `sub` also stays, since it
  // holds the new file, but is not listed itself.
  EXPECT_EQ(left, (std::vector<fs::path>{src / "rewritten.txt", src / "sub" / "new.txt",
                                         src / "swapped"}));
  EXPECT_FALSE(fs::exists(src / "keep-same.txt"));
  EXPECT_FALSE(fs::exists(src / "sub" / "old.txt"));
  for (const auto& p :
       {src / "sub" / "new.txt", src / "rewritten.txt", src / "swapped" / "inner.txt"})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(f.base / "dst" / "src" / "keep-same.txt"));
}

TEST(TrashMove, MountPointsBelowAFolderAreFoundInTheMountTable) {
  using daemon::activity::mount_point_below;
  // The fifth field of each line is the mount point, in which a space is written as the octal
  // escape `\040` and has to be decoded before comparing. The last line has too few fields and
  // must be skipped.
  const std::string table =
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "30 22 0:25 / /home/u/proj/cache rw - tmpfs tmpfs rw\n"
      "31 22 0:26 / /home/u/my\\040disk/in rw - tmpfs tmpfs rw\n"
      "32 22 0:27 / /home/u/projector rw - tmpfs tmpfs rw\n"
      "malformed\n";
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"/home/u/proj", fs::path("/home/u/proj/cache")},
      {"/home/u/proj/", fs::path("/home/u/proj/cache")},
      {"/home/u/proj/cache", std::nullopt},  // the mount itself is not below itself
      {"/home/u/my disk", fs::path("/home/u/my disk/in")},
      {"/home/u/pro", std::nullopt},  // a name prefix is not a folder prefix
      {"/home/u/other", std::nullopt},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(mount_point_below(table, dir), want) << dir;
}

// A real mount, in a mount namespace of a child of its own (where the system lets this process
// make one): a rename into the trash is refused and moves nothing.
TEST(TrashMove, AFolderHoldingAMountIsNeverRenamedIntoTheTrash) {
  Fixture f;
  const fs::path src = f.base / "src";
  touch(src / "file.txt");
  fs::create_directories(src / "mnt");
  // The child leaves through `_exit`, so it does not run the fixture's destructor and delete the
  // folder the parent still needs. Its mount disappears with its namespace.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A new namespace inherits shared propagation, so the tree is made private first; otherwise
    // the mount below could spread to the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      ::_exit(77);
    if (::mount("tmpfs", (src / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
    // Test expectations in the child would not reach the parent, so the outcome travels as an exit
    // status: 1 if the move succeeded, 2 for another error text, 3 if the file is gone, 77 to
    // skip.
    auto moved = daemon::activity::move_to_unique_trash_dir(src, f.trash, false);
    if (moved) ::_exit(1);
    if (moved.error().message().find("holds the mount point " + (src / "mnt").string()) ==
        std::string::npos)
      ::_exit(2);
    if (!fs::exists(src / "file.txt")) ::_exit(3);
    ::_exit(0);
  }
  // Only the parent gets here; a failed fork returns -1 and stops the test before the wait.
  ASSERT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(src / "file.txt"));
}
