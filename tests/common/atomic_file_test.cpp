#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::atomic_file::Failure;

struct TempDir : dorv::test::TempDir {
  TempDir() : dorv::test::TempDir("dorv-atomic") {}
};

using dorv::test::slurp;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, ReplacesTheTargetWithTheModeAskedAndLeavesNoTemporary) {
  TempDir t;
  const fs::path target = t.path() / "state.json";
  std::ofstream(target) << "old";
  ASSERT_TRUE(common::atomic_file::write(target, t.path() / ".state.json.tmp", "new", 0600));
  EXPECT_EQ(slurp(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(t.path() / ".state.json.tmp"));
  ASSERT_TRUE(common::atomic_file::write(target, "newer"));
  EXPECT_EQ(slurp(target), "newer");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(common::atomic_file::temp_name("/x/daemon.json", 4312, 518112400),
            ".daemon.json.4312.518112400.tmp");
}

// A scratch write skips only the flushes: it replaces the target as a whole, through a link too,
// with the mode asked and no temporary left.
TEST(AtomicFile, AScratchWriteReplacesLikeADurableOne) {
  TempDir t;
  const fs::path target = t.path() / "counters.json";
  fs::create_symlink("counters.json", t.path() / "link.json");
  std::ofstream(target) << "old";
  for (const auto sync : {common::atomic_file::Sync::scratch, common::atomic_file::Sync::durable}) {
    ASSERT_TRUE(common::atomic_file::write(t.path() / "link.json", "new", 0600, sync));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_TRUE(fs::is_symlink(t.path() / "link.json"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"counters.json", "link.json"}));
    std::ofstream(target, std::ios::trunc) << "old";
  }
  // A scratch write makes a missing file, and never swaps a folder in its place.
  const fs::path fresh = t.path() / "fresh.json";
  ASSERT_TRUE(common::atomic_file::write(fresh, "first", 0600, common::atomic_file::Sync::scratch));
  EXPECT_EQ(slurp(fresh), "first");
  fs::create_directories(t.path() / "dir" / "inside");
  EXPECT_FALSE(
      common::atomic_file::write(t.path() / "dir", "x", 0600, common::atomic_file::Sync::scratch));
  EXPECT_TRUE(fs::is_directory(t.path() / "dir" / "inside"));
  EXPECT_EQ(names_in(t.path()),
            (std::vector<std::string>{"counters.json", "dir", "fresh.json", "link.json"}));
}

TEST(AtomicFile, FailuresNameTheStepTheFileAndKeepTheOldFile) {
  TempDir t;
  const fs::path target = t.path() / "state.json";
  std::ofstream(target) << "old";
  // A temporary that already exists is never written through (it may be another writer's).
  const fs::path taken = t.path() / ".taken.tmp";
  std::ofstream(taken) << "theirs";
  auto r = common::atomic_file::write(target, taken, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Failure::Step::create_temp);
  EXPECT_EQ(r.error().error, EEXIST);
  EXPECT_EQ(r.error().message(), "create temporary " + taken.string() + ": File exists");
  EXPECT_EQ(slurp(taken), "theirs");
  // A target that cannot be replaced (a non-empty folder) removes the temporary again.
  fs::create_directories(t.path() / "dir" / "inside");
  r = common::atomic_file::write(t.path() / "dir", t.path() / ".dir.tmp", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Failure::Step::rename);
  EXPECT_EQ(r.error().path, t.path() / "dir");
  EXPECT_FALSE(fs::exists(t.path() / ".dir.tmp"));
  r = common::atomic_file::write(t.path() / "dir", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{".taken.tmp", "dir", "state.json"}));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(common::atomic_file::replace(t.path() / "missing", target).error(), ENOENT);
}

// Settings kept in a dotfiles repository are reached through a link; a write must change the
// file the link points to and leave the link a link.
TEST(AtomicFile, ALinkedTargetIsWrittenThroughAndTheLinkStays) {
  TempDir t;
  fs::create_directories(t.path() / "dotfiles" / "dorv");
  fs::create_directories(t.path() / "home" / ".dorv");
  const fs::path real = t.path() / "dotfiles" / "dorv" / "settings.json";
  std::ofstream(real) << "old";
  const fs::path link = t.path() / "home" / ".dorv" / "settings.json";
  fs::create_symlink("../../dotfiles/dorv/settings.json", link);  // relative, as ln -s makes
  // A second link in the chain.
  const fs::path hop = t.path() / "home" / "hop.json";
  fs::create_symlink(link, hop);

  ASSERT_TRUE(common::atomic_file::write(link, "one"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "one");
  ASSERT_TRUE(common::atomic_file::write(hop, t.path() / "home" / ".hop.tmp", "two"));
  EXPECT_TRUE(fs::is_symlink(hop));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "two");
  EXPECT_EQ(names_in(t.path() / "dotfiles" / "dorv"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(names_in(t.path() / "home"), (std::vector<std::string>{".dorv", "hop.json"}));

  // A link to a file not made yet creates that file.
  fs::remove(real);
  ASSERT_TRUE(common::atomic_file::write(link, "three"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "three");

  // A loop of links is refused, naming the target.
  fs::create_symlink(t.path() / "b", t.path() / "a");
  fs::create_symlink(t.path() / "a", t.path() / "b");
  auto r = common::atomic_file::write(t.path() / "a", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, ELOOP);
  EXPECT_EQ(r.error().path, t.path() / "a");
}

// A writer killed between its temporary and the rename leaves the temporary; the next writer of
// the same file removes it, and leaves the temporaries of live writers and of other files alone.
TEST(AtomicFile, TheNextWriterRemovesTemporariesOfKilledWriters) {
  TempDir t;
  const fs::path target = t.path() / "settings.json";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The killed writer: its temporary is complete, the rename never happens.
    std::ofstream(t.path() / common::atomic_file::temp_name(target, ::getpid(), 123)) << "partial";
    ::pause();
    ::_exit(0);
  }
  const fs::path dead_tmp = t.path() / common::atomic_file::temp_name(target, child, 123);
  for (int i = 0; i < 500 && !fs::exists(dead_tmp); ++i) ::usleep(2000);
  ASSERT_TRUE(fs::exists(dead_tmp));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  const std::string live = common::atomic_file::temp_name(target, ::getppid(), 5);
  const std::string other = common::atomic_file::temp_name(t.path() / "other.json", child, 7);
  std::ofstream(t.path() / live) << "in flight";
  std::ofstream(t.path() / other) << "not ours";
  ASSERT_TRUE(common::atomic_file::write(target, "{}\n"));
  EXPECT_EQ(slurp(target), "{}\n");
  EXPECT_FALSE(fs::exists(dead_tmp));
  EXPECT_TRUE(fs::exists(t.path() / live));
  EXPECT_TRUE(fs::exists(t.path() / other));
}

// Scratch writes look for leftovers only now and then, but they do look: a killed writer's
// temporary of a guard's state file does not stay for good.
TEST(AtomicFile, ScratchWritesStillRemoveAKilledWritersTemporaryInTime) {
  TempDir t;
  const fs::path target = t.path() / "state.json";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const fs::path dead_tmp = t.path() / common::atomic_file::temp_name(target, child, 9);
  std::ofstream(dead_tmp) << "partial";
  int writes = 0;
  for (; writes < 5000 && fs::exists(dead_tmp); ++writes)
    ASSERT_TRUE(common::atomic_file::write(target, std::to_string(writes), 0600,
                                           common::atomic_file::Sync::scratch));
  EXPECT_FALSE(fs::exists(dead_tmp)) << "after " << writes << " scratch writes";
  EXPECT_EQ(slurp(target), std::to_string(writes - 1));
}

}  // namespace

namespace {

TEST(AtomicFile, CopyStreamsALargeFileAndReplacesALinkAtTheTargetItself) {
  TempDir t;
  const fs::path source = t.path() / "dorv-new";
  std::string big(300 * 1024 + 7, '\0');  // more than one copy buffer, NUL bytes included
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  std::ofstream(source, std::ios::binary) << big;
  const fs::path old = t.path() / "dorv-old";
  std::ofstream(old) << "old build";
  const fs::path alias = t.path() / "dorv";
  fs::create_symlink(old, alias);

  ASSERT_TRUE(common::atomic_file::copy(source, alias, 0755));
  EXPECT_FALSE(fs::is_symlink(alias));
  EXPECT_EQ(slurp(alias), big);
  EXPECT_EQ(slurp(old), "old build");  // what the link pointed at is left alone
  struct stat st {};
  ASSERT_EQ(::stat(alias.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"dorv", "dorv-new", "dorv-old"}));
}

TEST(AtomicFile, CopyOfAMissingSourceCreatesNothingAndKeepsTheTarget) {
  TempDir t;
  const fs::path target = t.path() / "dorv";
  std::ofstream(target) << "kept";
  auto r = common::atomic_file::copy(t.path() / "absent", target, 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Failure::Step::read_source);
  EXPECT_EQ(r.error().error, ENOENT);
  EXPECT_NE(r.error().message().find("absent"), std::string::npos) << r.error().message();
  EXPECT_EQ(slurp(target), "kept");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"dorv"});
}

}  // namespace
