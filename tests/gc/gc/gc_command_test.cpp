/*
 * Exercises the text and effects of the gc commands: the listing table, the sweep of git worktree
 * registrations, the keep list, the notes on scheduled removals, and the progress line. Output
 * goes through callbacks in an environment object, which the tests bind to local strings so they
 * can compare it exactly. The registration test drives a real git repository, and its steps build
 * on one another: a dry run, then a refused prune, then one that goes through. The keep test
 * likewise relies on the file left by its earlier calls.
 */
#include "gc/gc/cli/gc_command.hpp"
#include "guards/worktrees/porcelain.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace dorv::gc::cli {
namespace {

namespace fs = std::filesystem;

TEST(GcListing, TableColumnsColourAndSizes) {
  // This row leaves agent, branch and state alone, to show that the first two print as a dash and
  // the state as reclaimable.
  registry::ListRow a;
  a.kind = "trash";
  a.path = "/t/a";
  a.created_unix = 100;
  registry::ListRow b = a;
  b.kind = "worktree";
  b.path = "/w/b";
  b.agent_id = "agent-7";
  b.branch = "feature/x";
  b.state = "dangling";
  b.reason = "dangling: path missing";
  b.created_unix = 100 + 86400;
  // The clock stands three days after the first row and two after the second, which gives the 3d
  // and 2d in the table.
  std::string plain = format_listing({a, b}, false, 100 + 3 * 86400);
  EXPECT_EQ(
      plain,
      "KIND         AGE  AGENT    BRANCH                STATE        PATH\n"
      "trash         3d  -        -                     reclaimable  /t/a\n"
      "worktree      2d  agent-7  feature/x             dangling     /w/b  \u2014 dangling: path "
      "missing\n");
  // A clock of zero lies before both creation times, and the age must then show as 0s instead of a
  // negative number. Only the dangling row is coloured, and the colour is reset before the line
  // ends so that it cannot spill into the next row.
  std::string coloured = format_listing({a, b}, true, 0);
  EXPECT_NE(coloured.find("\x1b[31mworktree      0s"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("path missing\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(coloured.find("\x1b[31mtrash"), std::string::npos);
  EXPECT_EQ(format_listing({}, true, 0), "(no tracked entries)\n");
  // Units step by 1024: one byte below that stays a whole number of bytes, and 1536 divided by
  // 1024 prints as 1.50.
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(1536), "1.50 KB");
  EXPECT_EQ(format_size(1073741824), "1.00 GB");
}

// Real git: a repository with three linked worktrees whose folders go in different ways.
TEST(WorktreeRegistrations, DeadUnreachableAndLockedAreToldApart) {
  test::TempDir dir;
  auto repo = dir.path() / "repo";
  fs::create_directories(repo);
  fs::create_directories(dir.path() / "holder" / "other");
  // The identity is given on the command line, so the commit works on a machine without git
  // settings. The empty commit is needed because the new worktree branches must start from
  // something.
  std::string git = "cd '" + repo.string() +
                    "' && git init -q -b main && git -c user.email=t@t -c user.name=t commit -q "
                    "--allow-empty -m init && git worktree add -q ../holder/dead -b d && "
                    "git worktree add -q ../lonely/gone -b g && git worktree add -q ../locked -b l"
                    " && git worktree lock ../locked";
  ASSERT_EQ(std::system(git.c_str()), 0);
  fs::remove_all(dir.path() / "holder" / "dead");  // its parent still holds "other": dead
  fs::remove_all(dir.path() / "lonely");           // its parent is gone: unreachable
  fs::remove_all(dir.path() / "locked");           // locked: never judged
  auto scan = scan_worktree_registrations(repo / ".git");
  EXPECT_EQ(scan.dead, std::vector<std::string>{"dead"});
  EXPECT_EQ(scan.unreachable, std::vector<std::string>{"gone"});

  // Two visited roots of one repository give one result.
  auto dry = sweep_worktree_registrations({repo.string(), (repo / ".").string()}, true);
  ASSERT_EQ(dry.size(), 1u);
  EXPECT_EQ(summarize_worktree_registrations(dry, true),
            "worktree-registrations: --dry-run would prune 1 dead registration(s) in 1 repo(s); "
            "1 unreachable (parent directory missing), skipped.");
  // An unreachable registration stops the prune.
  auto wet = sweep_worktree_registrations({repo.string()}, false);
  ASSERT_EQ(wet.size(), 1u);
  EXPECT_EQ(wet[0].message, "skipped: unreachable registrations present");
  // One unreachable registration holds back the whole repository, so even the dead one keeps its
  // folder.
  EXPECT_TRUE(fs::exists(repo / ".git" / "worktrees" / "dead"));
  // Once the lonely disk is back (empty parent recreated with content), the prune runs.
  fs::create_directories(dir.path() / "lonely" / "x");
  wet = sweep_worktree_registrations({repo.string()}, false);
  ASSERT_EQ(wet.size(), 1u);
  EXPECT_EQ(wet[0].message, std::nullopt);
  // With its parent present again, gone now counts as dead beside the first one, making two. The
  // sum below checks that both are accounted for, without fixing how many git removed.
  EXPECT_EQ(wet[0].dead, 2u);
  EXPECT_EQ(wet[0].pruned + wet[0].remaining, 2u);
  // The locked worktree's folder is missing as well, yet its registration survives the prune.
  EXPECT_TRUE(fs::exists(repo / ".git" / "worktrees" / "locked"));
}

TEST(GcKeep, PinsReleasesAndRefusesADamagedFile) {
  test::TempDir dir;
  GcEnv env;
  std::string out, err;
  env.out = [&](std::string_view s) { out += s; };
  env.err = [&](std::string_view s) { err += s; };
  env.home = dir.path();
  fs::create_directories(dir.path() / "w");
  // The command prints and stores the canonical path, so the expected text must use that form too.
  auto w = fs::canonical(dir.path() / "w").string();
  EXPECT_EQ(run_gc_keep(env, dir.path() / "w", false, false), 0);
  // Keeping the same path again succeeds and reports no change, so the file below holds the path
  // only once. The call after it lists the kept paths, one per line.
  EXPECT_EQ(run_gc_keep(env, dir.path() / "w", false, false), 0);
  EXPECT_EQ(run_gc_keep(env, std::nullopt, false, true), 0);
  EXPECT_EQ(out, "dorv gc keep: kept " + w + "; the daemon will not reclaim it\n" +
                     "dorv gc keep: no change for " + w + "\n" + w + "\n");
  EXPECT_EQ(test::slurp(dir.path() / ".dorv" / "gc-keep.json"),
            "{\n  \"paths\": [\n    \"" + w + "\"\n  ]\n}");
  // A repeated key makes the file unreadable to the command, which must then exit with 1 and name
  // the file.
  std::ofstream(dir.path() / ".dorv" / "gc-keep.json") << R"({"paths":[],"paths":[]})";
  EXPECT_EQ(run_gc_keep(env, dir.path() / "w", true, false), 1);
  EXPECT_EQ(err, "dorv gc keep: " + (dir.path() / ".dorv" / "gc-keep.json").string() +
                     " is unreadable; fix or remove it first\n");
  // Without a home folder there is nowhere to look for the list, so even listing fails.
  env.home.reset();
  EXPECT_EQ(run_gc_keep(env, std::nullopt, false, true), 1);
}

}  // namespace
}  // namespace dorv::gc::cli

namespace dorv::gc::cli {
namespace {

TEST(GcNotes, TrashScheduleNoteAndLockPids) {
  EXPECT_EQ(format_trash_candidates_note({}, 0), "");
  // Remaining time is rounded up to whole days: 25 hours gives 2d, and a moment already past gives
  // 0d. Only the last part of each path is shown.
  EXPECT_EQ(format_trash_candidates_note({{"/w/a", 100 + 25 * 3600}, {"/w/b", 50}}, 100),
            "; moves to trash unless `dorv gc keep`: a in 2d, b in 0d");
  using worktrees::parse_lock_pid;
  // The number must follow the word pid and a space, and must fit in 32 bits: 4294967295 is the
  // largest accepted, and one more gives no result.
  EXPECT_EQ(parse_lock_pid("held by pid 4242 since noon"), 4242u);
  EXPECT_EQ(parse_lock_pid("pid abc"), std::nullopt);
  EXPECT_EQ(parse_lock_pid("pid4242"), std::nullopt);
  EXPECT_EQ(parse_lock_pid("pid 4294967296"), std::nullopt);
  EXPECT_EQ(parse_lock_pid("pid 4294967295"), 4294967295u);
}

}  // namespace
}  // namespace dorv::gc::cli

namespace dorv::gc::cli {
namespace {

// A slow local step shows its status while it runs and clears it before its result; without a
// terminal (no progress sink) the output is the same.
TEST(GcProgress, TheStatusLineIsClearedBeforeTheResult) {
  std::string out, trace;
  GcEnv env;
  env.out = [&](std::string_view s) { out += s; };
  // Errors, the stubbed step and later the progress line all write to one string, so their
  // relative order can be checked.
  env.err = [&](std::string_view s) { trace += s; };
  // Replaces the real work on the tmp folder with a marker and an empty result, so nothing on disk
  // is measured or removed.
  env.tmp_cap = [&](bool) {
    trace += "<cap>";
    return TmpCapRun{};
  };
  dorv::cli::GcCommand prune;
  dorv::cli::GcPruneArgs args;
  args.kind_pos = "tmp";
  prune.value = dorv::cli::GcCommand::Prune{args};
  EXPECT_EQ(run_gc_command(true, prune, env), 0);
  const std::string plain = out;
  EXPECT_EQ(trace, "<cap>");
  out.clear();
  trace.clear();
  env.progress = [&](std::string_view s) { trace += s.empty() ? "<clear>" : "<" + std::string(s) + ">"; };
  EXPECT_EQ(run_gc_command(true, prune, env), 0);
  // An empty status text is the signal to clear the line. It has to come after the step has
  // finished, or the status would vanish while the work is still running.
  EXPECT_EQ(trace, "<sizing ~/.dorv/tmp><cap><clear>");
  EXPECT_EQ(out, plain);
}

}  // namespace
}  // namespace dorv::gc::cli
