/*
 * Checks the deletion primitives beneath the safe remover: remove_tree with its failure summary,
 * the helpers that work out allowed roots, the reaper of old trash, and remove_tree_beneath. The
 * last one gets the most attention, since it must stay inside its root even while another thread
 * swaps folders for links, and must survive being killed. It moves an entry aside under a prefixed
 * name before emptying it, and resume_interrupted_removals later clears what a killed run left
 * under such names.
 */
#include "core/rm_tool/remove_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "guards/rm_tool/reap.hpp"
#include "guards/rm_tool/roots.hpp"
#include "guards/rm_tool/safe_rm.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv::rm_tool;

namespace {
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}
}  // namespace

TEST(RemoveTree, ReadOnlyTreesGoAndLinksAreNotFollowed) {
  dorv::test::TempDir tmp;
  fs::path base = tmp.path();
  touch(base / "t" / "ro" / "f");
  touch(base / "keep" / "k");
  fs::create_symlink(base / "keep", base / "t" / "link");
  // Without write permission on the folder an ordinary user cannot unlink `f`, so remove_tree has
  // to make the folder writable first.
  fs::permissions(base / "t" / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  DeleteFailures failures;
  remove_tree(base / "t", [&](const fs::path& p, const std::error_code& e) {
    record_delete_failure(failures, p, e);
  });
  EXPECT_EQ(failures.failures, 0u);
  EXPECT_FALSE(fs::exists(base / "t"));
  EXPECT_TRUE(fs::exists(base / "keep" / "k"));
  EXPECT_FALSE(format_delete_failure_summary(failures));
  // A path that is already gone is no failure, so the count stays at zero.
  remove_tree(base / "missing", [&](const fs::path& p, const std::error_code& e) {
    record_delete_failure(failures, p, e);
  });
  EXPECT_EQ(failures.failures, 0u);
}

TEST(RemoveTree, FailureSummary) {
  DeleteFailures f;
  record_delete_failure(f, "/a/b", std::make_error_code(std::errc::permission_denied));
  record_delete_failure(f, "/a/c", std::make_error_code(std::errc::permission_denied));
  auto text = format_delete_failure_summary(f);
  ASSERT_TRUE(text);
  // The summary names the first failed path and counts the others: two failures give one named
  // path and "1 other".
  EXPECT_TRUE(text->starts_with("could not delete /a/b: Permission denied (and 1 other path(s))"))
      << *text;
  EXPECT_NE(text->find("another user"), std::string::npos);
  // The hint about another user appears while both failures are permission errors; one busy path
  // among them is enough to drop it.
  record_delete_failure(f, "/a/d", std::make_error_code(std::errc::device_or_resource_busy));
  EXPECT_EQ(format_delete_failure_summary(f)->find("another user"), std::string::npos);
}

TEST(Roots, HelpersAndExistingPrefix) {
  dorv::test::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  // The result is empty when the first path equals the second or is an ancestor of it, because
  // such a root would open the second path to deletion.
  EXPECT_TRUE(root_unless_containing(base / "x", base / "x").empty());
  EXPECT_TRUE(root_unless_containing(base, base / "x" / "y").empty());
  EXPECT_EQ(root_unless_containing(base / "x", base / "y"), std::vector<fs::path>{base / "x"});
  EXPECT_EQ(root_unless_containing(base / "x", std::nullopt), std::vector<fs::path>{base / "x"});
  EXPECT_TRUE(root_unless_containing(std::nullopt, base).empty());
  fs::create_directories(base / "real");
  fs::create_symlink(base / "real", base / "ln");
  // Links are resolved only in the part that exists; `new/deeper` is appended unchanged, so a path
  // can be judged before it is created.
  EXPECT_EQ(*resolve_existing_prefix(base / "ln" / "new" / "deeper"),
            base / "real" / "new" / "deeper");
  // The text has four entries between colons; the empty one and the relative one are dropped.
  EXPECT_EQ(parse_roots_text("/a::rel:/b"), (std::vector<fs::path>{"/a", "/b"}));
  fs::create_directories(base / "repo" / ".git");
  fs::create_directories(base / "repo" / "src" / "x");
  // The search climbs from `src/x` to the folder that holds `.git` and returns that one.
  EXPECT_EQ(allowed_roots_for_dir(base / "repo" / "src" / "x"), (base / "repo").string());
  EXPECT_FALSE(allowed_roots_for_dir(base / "real"));
}

TEST(ReapRmTrash, OnlyExpiredUnregisteredSafeRmFoldersGo) {
  dorv::test::TempDir tmp;
  fs::path trash = tmp.path() / "trash";
  dorv::test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (tmp.path() / "state").string());
  auto now = std::chrono::system_clock::now();
  auto ms = [](auto tp) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count());
  };
  // Builds one trash folder as the remover leaves it: an item plus a receipt. The reaper's choice
  // depends on the receipt's time and on its registered flag.
  auto make = [&](const char* name, std::uint64_t at, bool registered) {
    fs::create_directories(trash / name);
    touch(trash / name / "item");
    TrashReceipt r{"/src/item", (trash / name / "item").string(), "file", at, std::nullopt, false,
                   registered};
    ASSERT_TRUE(write_trash_receipt(trash / name, r));
  };
  make("old", ms(now - kRmTrashRetention - std::chrono::hours(1)), false);
  make("fresh", ms(now - std::chrono::hours(1)), false);
  // Twice the retention time has passed, so only the registered flag keeps this folder.
  make("tracked", ms(now - kRmTrashRetention * 2), true);
  // A folder without a receipt was not put there by the safe remover and must stay.
  fs::create_directories(trash / "from-trash-command");
  EXPECT_EQ(reap_rm_trash(trash, now), 1u);
  EXPECT_FALSE(fs::exists(trash / "old"));
  EXPECT_TRUE(fs::exists(trash / "fresh"));
  EXPECT_TRUE(fs::exists(trash / "tracked"));
  EXPECT_TRUE(fs::exists(trash / "from-trash-command"));
  std::ifstream audit(tmp.path() / "state" / "gc-audit.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(audit, line));
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["site"], "gc.rm-trash-reap");
  EXPECT_EQ(j["rule"], "rm-trash expired");
}

TEST(RemoveTreeBeneath, ConfinedToItsRootAndNeverThroughALink) {
  dorv::test::TempDir dir;
  fs::path root = dir.path() / "root", outside = dir.path() / "outside";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(outside / "b");
  std::ofstream(outside / "b" / "precious") << "x";
  // The second path begins with the root's text but leaves it through `..`, so comparing text
  // prefixes would not be enough.
  struct Case {
    fs::path path;
    const char* error;
  } refused[] = {
      {outside / "b", "outside"},
      {root / ".." / "outside" / "b", "outside"},
      {root, "the root"},
      {fs::path("a/b"), "not an absolute path"},
  };
  for (const auto& c : refused) {
    auto r = remove_tree_beneath(root, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // A folder on the way swapped for a link to the outside is refused, not followed.
  fs::remove_all(root / "a");
  // `outside/b` exists, so following this link would delete `precious`.
  fs::create_directory_symlink(outside, root / "a");
  auto r = remove_tree_beneath(root, root / "a" / "b");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not a plain folder"), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(fs::exists(outside / "b" / "precious"));
  // The link itself as the target is removed as a link.
  ASSERT_TRUE(remove_tree_beneath(root, root / "a"));
  // symlink_status looks at the link itself; a plain exists would ask about the link's target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a")));
  EXPECT_TRUE(fs::exists(outside / "b" / "precious"));
  EXPECT_TRUE(remove_tree_beneath(root, root / "missing" / "x"));  // already gone
}

TEST(RemoveTreeBeneath, ASwapRacingTheRemovalNeverReachesTheOutside) {
  dorv::test::TempDir dir;
  fs::path root = dir.path() / "root", outside = dir.path() / "outside";
  fs::create_directories(outside / "b");
  for (int i = 0; i < 50; ++i) std::ofstream(outside / "b" / std::to_string(i)) << "x";
  std::atomic<bool> stop{false};
  fs::create_directories(root);
  // Keeps turning `a` from a link into a real folder and back, so the link can appear between a
  // check and the deletion that relies on it. Errors are ignored because both threads work on the
  // same names.
  std::jthread swapper([&] {
    while (!stop) {
      std::error_code ec;
      fs::remove(root / "a", ec);
      fs::remove_all(root / "a", ec);
      fs::create_directories(root / "a" / "b" / "c", ec);
      fs::remove_all(root / "a", ec);
      fs::create_directory_symlink(outside, root / "a", ec);
    }
  });
  // The result depends on who wins the race, so it is dropped; only the files outside matter.
  for (int i = 0; i < 300; ++i) (void)remove_tree_beneath(root, root / "a" / "b");
  // The loop watches this flag and not the jthread's stop token, so joining without setting it
  // would never return.
  stop = true;
  swapper.join();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(fs::exists(outside / "b" / std::to_string(i)));
}

TEST(RemoveTreeBeneath, AKillMidRemovalLeavesNoHalfEmptiedEntryAndIsFinishedLater) {
  dorv::test::TempDir dir;
  const fs::path root = dir.path() / "root", big = root / "big";
  // The name under which the removal parks `big` before it empties it; seeing it means the removal
  // has begun.
  const fs::path aside = root / (std::string(kRemovingPrefix) + "big");
  constexpr int kDirs = 100, kFiles = 100;
  for (int d = 0; d < kDirs; ++d) {
    fs::create_directories(big / std::to_string(d));
    for (int f = 0; f < kFiles; ++f) std::ofstream(big / std::to_string(d) / std::to_string(f));
  }
  fs::create_directories(root / "other");
  std::ofstream(root / "other" / "keep") << "k";
  pid_t child = ::fork();
  // The child leaves through _exit, so it does not run the destructor that would delete the
  // temporary folder under the parent.
  if (child == 0) {
    (void)remove_tree_beneath(root, big);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // Killed as soon as the removal has begun (or after it ended, on a fast machine).
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the parked name shows up, the child ends, or a minute has passed. waitpid returns
  // 0 here while the child is still running.
  while (std::chrono::steady_clock::now() < until && !fs::exists(aside) &&
         ::waitpid(child, &status, WNOHANG) == 0)
    std::this_thread::yield();
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  // The entry's own name is either whole or gone, never half-emptied.
  if (fs::exists(big)) {
    // If `big` still has its own name, all 100 * 100 = 10000 files must be there.
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(big); it != fs::recursive_directory_iterator();
         ++it)
      n += it->is_regular_file() ? 1 : 0;
    EXPECT_EQ(n, static_cast<std::size_t>(kDirs * kFiles));
  }
  (void)resume_interrupted_removals(root);
  EXPECT_FALSE(fs::exists(aside));
  // Resuming may touch only entries with the removal prefix, so a normal neighbour stays.
  EXPECT_TRUE(fs::exists(root / "other" / "keep"));
  // What stayed in place (a kill before the rename) is removed whole by the next removal.
  ASSERT_TRUE(remove_tree_beneath(root, big));
  EXPECT_FALSE(fs::exists(big));
  EXPECT_FALSE(fs::exists(aside));
}
