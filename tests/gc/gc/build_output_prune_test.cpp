// The build-output prune through the shim tool: which targets run, what is remembered, how a shim
// tool without the command is recognised, and which worktrees are selected.
#include "gc/gc/build_output_prune.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "common/read_file.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::build_output_prune {
namespace {

namespace fs = std::filesystem;

// A fixed clock, so that ages in these tests are exact and do not depend on when they run.
constexpr std::int64_t kNow = 1'700'000'000;

// Gives a whole tree one modification time. The iterator does not visit p itself, so p is set
// separately, and lutimes changes a link instead of what it points to. Call it after the last
// write, because creating or deleting an entry renews the time of its folder.
void age_tree(const fs::path& p, std::int64_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  for (auto& e : fs::recursive_directory_iterator(p)) ::lutimes(e.path().c_str(), tv);
  ::lutimes(p.c_str(), tv);
}

// Builds a minimal crate whose target tree has the given age. The path comes back canonical
// because the tests compare it with the path handed to the runner and with the keys of the handled
// map.
fs::path crate(const fs::path& dir, std::int64_t at) {
  fs::create_directories(dir / "target" / "debug");
  test::write_file(dir / "Cargo.toml", "");
  test::write_file(dir / "target" / "debug" / "o", "xx");
  age_tree(dir / "target", at);
  return fs::canonical(dir / "target");
}

TEST(BuildOutputPrune, StateFileAndUnsupportedWords) {
  // An unknown key is ignored, but a missing handled object, a repeated key or a fractional time
  // refuses the whole file.
  EXPECT_EQ(parse_target_prune_state(R"({"handled":{"/a":3},"x":1})").value(),
            (Handled{{"/a", 3}}));
  EXPECT_FALSE(parse_target_prune_state(R"({})"));
  EXPECT_FALSE(parse_target_prune_state(R"({"handled":{},"handled":{}})"));
  EXPECT_FALSE(parse_target_prune_state(R"({"handled":{"/a":1.5}})"));
  // Recognition ignores letter case and needs the complaint about the subcommand. A complaint
  // about an option, or an ordinary failure that merely begins with the command's name, must not
  // disable the prune.
  EXPECT_TRUE(is_prune_target_unsupported("error: unrecognized subcommand 'Prune-Target'"));
  EXPECT_FALSE(is_prune_target_unsupported("error: unknown option --force"));
  EXPECT_FALSE(is_prune_target_unsupported("prune-target: disk full"));
  test::TempDir dir;
  auto root = dir.path() / "worktrees";
  fs::create_directories(root);
  fs::create_directories(dir.path() / "kept");
  // Saving drops entries whose target no longer exists, so /gone/target disappears and the file
  // cannot grow with removed worktrees. The file lies beside the root and takes its name from it.
  save_target_prune_state({{(dir.path() / "kept").string(), 5}, {"/gone/target", 6}}, root);
  EXPECT_EQ(common::read_file(dir.path() / "worktrees-target-prune.json", 1 << 20).value(),
            R"({"handled":{")" + (dir.path() / "kept").string() + R"(":5}})");
  EXPECT_EQ(load_target_prune_state(root), (Handled{{(dir.path() / "kept").string(), 5}}));
}

// The fake shim tool answers as the test says; the flag it may set is put back afterwards.
TEST(BuildOutputPrune, AShimToolWithoutTheCommandDisablesThePrune) {
  test::TempDir dir;
  auto wendl = dir.path() / "wendl";
  auto script = [&](const std::string& body) {
    test::write_file(wendl, "#!/bin/sh\n" + body + "\n");
    fs::permissions(wendl, fs::perms::owner_all);
  };
  // An ordinary failure reports the exit code with the tool's output, here taken from stdout, and
  // leaves the prune enabled.
  script("echo 'no space left on device'; exit 1");
  EXPECT_EQ(run_wendl(wendl, dir.path()).error().message(), "exit 1: no space left on device");
  EXPECT_FALSE(prune_target_unsupported());
  // The script records arguments one, two and four. The third is left out of the comparison.
  script("echo \"$1 $2 $4\" > " + (dir.path() / "args").string() + "; exit 0");
  EXPECT_TRUE(run_wendl(wendl, dir.path()));
  EXPECT_EQ(common::read_file(dir.path() / "args", 1 << 20).value(),
            "cache prune-target --force\n");
  // This time the complaint arrives on stderr. It sets a process-wide flag, and this first failure
  // is the one that carries an explanation.
  script("echo \"error: unrecognized subcommand 'prune-target'\" >&2; exit 2");
  EXPECT_EQ(run_wendl(wendl, dir.path()).error().message(),
            "wendl lacks `cache prune-target` (exit 2); disabled until daemon restart");
  EXPECT_TRUE(prune_target_unsupported());
  // With the flag set, both running and locating the tool fail with an empty message, so the
  // explanation is not repeated on later runs.
  EXPECT_EQ(run_wendl(wendl, dir.path()).error().message(), "");
  EXPECT_EQ(locate_wendl_binary().error().message(), "");
  prune_target_unsupported() = false;
}

TEST(BuildOutputPrune, TargetsRunOnceADayOldAndOncePerState) {
  test::TempDir dir;
  auto wt = dir.path() / "wt";
  // The two ages lie one hour on either side of the one-day limit: 23 hours is too young, 25 hours
  // is due.
  auto young = crate(wt / "young", kNow - 23 * 3600);
  auto old = crate(wt / "old", kNow - 25 * 3600);
  std::vector<fs::path> ran;
  // Stands in for the tool: it notes the target and deletes one file, which also renews the
  // modification time of the debug folder.
  auto runner = [&](const fs::path&, const fs::path& t) -> common::Result<void, std::string> {
    ran.push_back(t);
    fs::remove(t / "debug" / "o");
    return {};
  };
  std::uint64_t sizes = 0;
  // The first measurement gives 100 and later ones 40, so a prune measured before and after must
  // report 60 reclaimed bytes.
  auto size = [&](const fs::path&) { return sizes++ == 0 ? std::uint64_t{100} : 40; };
  Handled handled;
  auto r = run_wendl_prune_target(
      wt, "/bin/wendl", runner, size, [] { return true; }, handled, kNow);
  EXPECT_EQ(ran, (std::vector<fs::path>{old}));
  EXPECT_EQ(r.pruned, 1u);
  EXPECT_EQ(r.reclaimed_bytes, 60u);
  // Only the pruned target is remembered. The young one leaves no entry, so it can still be chosen
  // once it is old enough.
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled.count(old.string()), 1u);
  EXPECT_EQ(handled.count(young.string()), 0u);
  // Handled at its current state: skipped; a re-check that says no skips without recording.
  ran.clear();
  // The runner's deletion renewed a folder time, so the tree is aged again. The recorded value
  // then equals the tree's time, which marks this state as already handled.
  age_tree(old, kNow - 25 * 3600);
  handled[old.string()] = kNow - 25 * 3600;
  (void)run_wendl_prune_target(
      wt, "/bin/wendl", runner, size, [] { return true; }, handled, kNow);
  EXPECT_TRUE(ran.empty());
  // Starting from an empty map makes the target due again, so only the failing re-check can stop
  // it. Leaving no record lets a later run try once more.
  Handled none;
  (void)run_wendl_prune_target(
      wt, "/bin/wendl", runner, size, [] { return false; }, none, kNow);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(none.empty());
}

TEST(BuildOutputPrune, SelectionByAgeAndSizeState) {
  // Ages are in seconds, and the result holds indexes into this list. Normally 15 days is old
  // enough and 10 is not. With the second argument true, 2 days is enough but half a day is not.
  // The entry with its flag set is passed over in both modes, even at 30 days.
  std::vector<PruneCandidate> c{{"/a", 10 * 86400, false},
                                {"/b", 15 * 86400, false},
                                {"/c", 2 * 86400, false},
                                {"/d", 43200, false},
                                {"/e", 30 * 86400, true}};
  EXPECT_EQ(select_prune_candidates(c, false), (std::vector<std::size_t>{1}));
  EXPECT_EQ(select_prune_candidates(c, true), (std::vector<std::size_t>{0, 1, 2}));
  // A reclaimable worktree is removed whole, never pruned.
  Candidate reclaimable;
  reclaimable.row.path = "/x";
  reclaimable.row.status = worktrees::ReclaimClass::reclaimable;
  EXPECT_FALSE(eligible(reclaimable, std::set<std::string>{}, {}, {{}, true}));
}

// Every run in mode on deletes the worktree schedule, even when there is nothing to prune.
TEST(BuildOutputPrune, ARunDeletesTheWorktreeSchedule) {
  test::TempDir tmp("prune");
  const auto root = tmp.path() / "worktrees";
  const auto file = tmp.path() / "worktrees-schedule.json";
  // The worktree root itself is never created here, so deleting the schedule cannot depend on that
  // folder being present.
  test::write_file(file, R"({"remove_after":{"/w/a":5}})");
  prune_old_worktree_build_outputs(root, {}, {}, {{}, false}, true);
  EXPECT_TRUE(std::filesystem::exists(file));  // no process snapshot: the step does nothing
  prune_old_worktree_build_outputs(root, {}, {}, {{}, true}, true);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace dorv::gc::build_output_prune
