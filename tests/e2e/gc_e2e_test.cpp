// `dorv gc` through the built binary: a real daemon in a temporary state folder and HOME, the
// registry file it opens, the trash command that registers entries, and the audit log.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "gc/gc/registry/database.hpp"
#include "test_support/dorv_cli_run.hpp"
#include "test_support/eventually.hpp"
#include "test_support/sweep_turn.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct GcE2e : ::testing::Test {
  dorv::test::SweepTurn turn;
  dorv::test::TempHome h;
  dorv::test::TempDir dir{"dorv-gc-e2e"};
  fs::path home = h.path();
  fs::path state = dir.path() / "state";
  fs::path work = dir.path() / "work";

  void SetUp() override { fs::create_directories(work); }
  void TearDown() override { run("daemon stop"); }

  dorv::test::DorvRun run(const std::string& args, const fs::path& cwd = {}) {
    return dorv::test::run_dorv(
        h, args,
        {"DORV_DAEMON_STATE_DIR='" + state.string() +
             "' DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 DORV_ALLOW_DAEMON_SPAWN=1",
         cwd.empty() ? work : cwd});
  }
  // Trashes a new folder under `work` and returns its folder in the trash.
  fs::path trash_one(const std::string& name) {
    fs::create_directories(work / name / "sub");
    std::ofstream(work / name / "sub" / "file.txt") << "content";
    auto r = run("trash " + name);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("GC registration skipped"), std::string::npos) << r.out;
    auto pos = r.out.find(" -> ");
    auto dest = fs::path(r.out.substr(pos + 4, r.out.find('\n', pos) - pos - 4));
    return dest.parent_path();
  }
  std::string audit() { return dorv::test::slurp(state / "gc-audit.jsonl"); }
  bool wait_listing(const std::string& want) {
    // The daemon's deletes run in the background: a loaded machine can take many seconds.
    for (auto end = std::chrono::steady_clock::now() + 90s;
         std::chrono::steady_clock::now() < end;) {
      if (run("gc list").out == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(GcE2e, ValidationNeverContactsTheDaemon) {
  struct Case {
    const char* args;
    int code;
    const char* out;
  } cases[] = {
      {"gc prune", 2,
       "error: prune requires a KIND; e.g. `dorv gc prune worktree` or `dorv gc prune all` "
       "(kinds: worktree, sibling-clone, extern-repo, trash, worktree-registrations, tmp, "
       "uv-cache, all)\n"},
      {"gc purge trahs --yes", 2,
       "error: unknown gc kind `trahs`; managed kinds: worktree, sibling-clone, extern-repo, "
       "trash, worktree-registrations, tmp, uv-cache, or `all` for every kind\n"},
      {"gc purge trash", 2, "error: --yes required (destructive): `dorv gc purge trash --yes`\n"},
      {"gc prune tmp --older-than 2d", 2, "error: --older-than is not supported for kind tmp\n"},
      {"gc all --purge", 2,
       "error: `dorv gc all --purge` requires --yes: `dorv gc all --purge --yes`\n"},
      {"gc all --yes --older-than 1d", 2,
       "error: --yes only applies with `dorv gc all --purge`.\n"},
      {"gc prune trash", 2, "error: --yes required (destructive): `dorv gc prune trash --yes`\n"},
      {"gc all", 2, "error: --yes required (destructive): `dorv gc all --yes`\n"},
      {"--no-daemon gc list", 2,
       "error: gc operations require the dorv daemon; remove --no-daemon\n"},
      {"gc prune worktree --older-than 5x", 2, "error: invalid prune duration for worktree: "},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_TRUE(r.out.starts_with(c.out)) << c.args << "\n" << r.out;
  }
  // The uv cache is handled by the command itself, also with --no-daemon.
  auto uv = run("--no-daemon gc list --kind uv-cache --json");
  EXPECT_EQ(uv.out,
            R"({"kind":"uv-cache","root":")" + (home / ".dorv/cache/uv").string() +
                R"(","exists":false,"env_count":0,"total_bytes":0,"oldest_mtime_unix":null})"
                "\n");
  fs::create_directories(home / ".dorv/cache/uv/environments-v2/e1");
  EXPECT_EQ(run("--no-daemon gc purge uv-cache").code, 2);
  auto purged = run("--no-daemon gc purge uv-cache --yes");
  EXPECT_EQ(purged.out, "uv-cache: purged.\n");
  EXPECT_FALSE(fs::exists(home / ".dorv/cache/uv"));
  EXPECT_NE(audit().find(R"("site":"gc.uv-cache-purge")"), std::string::npos);
  // The uv prune with its wheel-entry scan and the scratch cap run in the command as well.
  auto pruned = run("--no-daemon gc prune uv-cache");
  EXPECT_EQ(pruned.code, 0) << pruned.out;
  EXPECT_EQ(pruned.out,
            "uv-cache: pruned 0 stale envs, 0 locked-skipped.\n"
            "uv-cache: 0 corrupt wheel entries, 0 invalidated, 0 skipped.\n");
  auto tmp = run("--no-daemon gc prune tmp --dry-run");
  EXPECT_EQ(tmp.code, 0) << tmp.out;
  EXPECT_TRUE(tmp.out.starts_with("tmp: ") && tmp.out.find("within the") != std::string::npos)
      << tmp.out;
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
  EXPECT_FALSE(fs::exists(home / ".dorv" / "data.redb"));
}

TEST_F(GcE2e, ListPruneAndAuditOfTrashedEntries) {
  EXPECT_EQ(run("gc list").out, "(no tracked entries)\n");
  EXPECT_EQ(run("gc list --json").out, "[]\n");
  auto a = trash_one("a");
  auto b = trash_one("b");
  ASSERT_TRUE(fs::exists(a / "a" / "sub" / "file.txt"));
  EXPECT_TRUE(fs::exists(home / ".dorv" / "data.redb"));

  auto list = run("gc list");
  EXPECT_EQ(list.code, 0);
  // The trash command names the trashed source as the entry's agent; AGENT is as wide as it.
  auto pad = [](std::string t, std::size_t w) { return t + std::string(w - t.size(), ' '); };
  auto aw = (work / "a").string().size();
  std::string want =
      "KIND      AGE  " + pad("AGENT", aw) + "  " + pad("BRANCH", 20) + "  STATE        PATH\n";
  // Rows come in key order: kind, then path (the trash folders' names are random).
  std::vector<std::pair<std::string, fs::path>> order = {{"a", a}, {"b", b}};
  std::sort(order.begin(), order.end(), [](auto& x, auto& y) { return x.second < y.second; });
  for (const auto& [name, folder] : order)
    want += "trash      0s  " + pad((work / name).string(), aw) + "  " + pad("-", 20) +
            "  reclaimable  " + folder.string() + "\n";
  // The age column may have ticked since the trash (many seconds on a loaded machine).
  EXPECT_EQ(std::regex_replace(list.out, std::regex("trash +[0-9]+s  "), "trash      0s  "), want);
  auto json = run("gc list --kind trash --json");
  EXPECT_NE(json.out.find(R"({"id":1,"kind":"trash","path":")" + a.string() +
                          R"(","repo_root":null,"branch":null,"agent_id":")" +
                          (work / "a").string() + R"(","created_unix":)"),
            std::string::npos)
      << json.out;
  EXPECT_TRUE(json.out.starts_with("[{") && json.out.ends_with("}]\n")) << json.out;

  // Without an age a prune empties the whole trash: refused without --yes off a terminal.
  EXPECT_EQ(run("gc prune trash").code, 2);
  EXPECT_EQ(run("gc prune trash --dry-run").out, "trash: --dry-run would prune 2, skip 0.\n");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(audit(), "");

  // A kept path survives a confirmed prune.
  auto keep = run("gc keep '" + b.string() + "'");
  EXPECT_EQ(keep.out, "dorv gc keep: kept " + b.string() + "; the daemon will not reclaim it\n");
  auto prune = run("gc prune trash --yes");
  EXPECT_EQ(prune.code, 0) << prune.out;
  EXPECT_TRUE(prune.out.starts_with("trash: prune dispatched 1 delete in background, skipped 1.\n"))
      << prune.out;
  for (auto end = std::chrono::steady_clock::now() + 90s;
       fs::exists(a) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b / "b" / "sub" / "file.txt"));
  auto log = audit();
  EXPECT_NE(log.find(R"("event":"delete","site":"gc.entry-delete","path":")" + a.string() +
                     R"(","rule":"kind=trash registry_id=1 automatic purge)"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // The folder goes before its row: the registry forgets the row when the outcome arrives.
  auto after = run("gc list --json");
  for (auto end = std::chrono::steady_clock::now() + 90s;
       after.out.find(a.string()) != std::string::npos && std::chrono::steady_clock::now() < end;
       after = run("gc list --json"))
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(after.out.find(a.string()), std::string::npos) << after.out;
  EXPECT_NE(after.out.find(R"x("reason":"pinned: kept by user (dorv gc keep)")x"),
            std::string::npos);

  // Released, the purge takes it.
  EXPECT_EQ(run("gc keep --remove '" + b.string() + "'").out,
            "dorv gc keep: released " + b.string() + "\n");
  EXPECT_EQ(run("gc keep --remove '" + b.string() + "'").out,
            "dorv gc keep: no change for " + b.string() + "\n");
  EXPECT_EQ(run("gc purge trash --yes").code, 0);
  EXPECT_TRUE(wait_listing("(no tracked entries)\n"));
  EXPECT_FALSE(fs::exists(b));
}

// Reconcile registers the repository's watched folders: agent worktrees, extern checkouts and
// the work clones beside it (here a linked worktree named as one).
TEST_F(GcE2e, ReconcileTracksSiblingClonesAsPinned) {
  auto repo = work / "repo";
  fs::create_directories(repo);
  std::string git = "cd '" + repo.string() +
                    "' && git init -q -b main && git -c user.email=t@t -c user.name=t commit -q "
                    "--allow-empty -m init && git worktree add -q ../repo-wt-1 -b feat";
  ASSERT_EQ(std::system(git.c_str()), 0);
  auto r = run("gc reconcile", repo);
  EXPECT_EQ(r.out, "reconcile: 1 new entry\n");
  EXPECT_EQ(run("gc reconcile", repo).out, "reconcile: 0 new entries\n");
  auto list = run("gc list --kind sibling-clone --json");
  EXPECT_NE(list.out.find(R"("branch":"feat")"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(R"("reason":"pinned: source verification pending")"), std::string::npos);
  EXPECT_EQ(run("gc purge sibling-clone --dry-run").out,
            "sibling-clone: --dry-run would purge 0, skip 1.\n");
  EXPECT_TRUE(fs::exists(work / "repo-wt-1"));
  EXPECT_EQ(run("gc reconcile", work).code, 1);
}

}  // namespace

TEST_F(GcE2e, TheDaemonTickReapsRegisteredTrashOlderThanThreeDays) {
  const fs::path trash = home / ".dorv" / "trash";
  fs::create_directories(trash / "expired" / "item");
  std::ofstream(trash / "expired" / "item" / "f") << "x";
  fs::create_directories(trash / "recent" / "item");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  {
    // Registered before the daemon runs; the registry is the daemon's alone afterwards.
    auto db = dorv::gc::registry::open_registry(home / ".dorv" / "data.redb");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(dorv::gc::registry::insert_tracked_entry(*db, "trash", (trash / "expired").string(),
                                                         std::nullopt, std::nullopt, std::nullopt,
                                                         now - 73 * 3600));
    ASSERT_TRUE(dorv::gc::registry::insert_tracked_entry(*db, "trash", (trash / "recent").string(),
                                                         std::nullopt, std::nullopt, std::nullopt,
                                                         now - 3600));
  }
  auto r = dorv::test::run_dorv(
      h, "daemon restart",
      {"DORV_DAEMON_STATE_DIR='" + state.string() +
           "' DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 DORV_ALLOW_DAEMON_SPAWN=1 "
           "DORV_GC_TICK_SECS=1",
       work});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(dorv::test::eventually([&] { return !fs::exists(trash / "expired"); }, 60s));
  EXPECT_TRUE(fs::exists(trash / "recent" / "item"));
  EXPECT_NE(audit().find(R"("site":"gc.trash-reap","path":")" + (trash / "expired").string()),
            std::string::npos)
      << audit();
  // Its row is forgotten with it.
  EXPECT_TRUE(dorv::test::eventually(
      [&] { return run("gc list --json").out.find("expired") == std::string::npos; }, 60s));
}

namespace {

// The daemon's maintenance pass finds a repository in HOME by its crawl and lists its worktrees
// as repo-worktree rows; the crawl's find is recorded as a repository visit.
TEST_F(GcE2e, TheMaintenancePassListsTheWorktreesOfRepositoriesItFinds) {
  auto repo = home / "src" / "app";
  fs::create_directories(repo);
  std::string git = "cd '" + repo.string() +
                    "' && git init -q -b main && git -c user.email=t@t -c user.name=t commit -q "
                    "--allow-empty -m init && git worktree add -q ../app-wt -b feat";
  ASSERT_EQ(std::system(git.c_str()), 0);
  std::string out;
  bool listed = false;
  for (auto end = std::chrono::steady_clock::now() + 120s;
       !listed && std::chrono::steady_clock::now() < end;) {
    out = run("gc list --json").out;
    listed =
        out.find("\"path\":\"" + (home / "src" / "app-wt").string() + "\"") != std::string::npos &&
        out.find("\"kind\":\"repo-worktree\"") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(listed) << out;
  EXPECT_TRUE(fs::exists(state / "gc" / "scan-queue.json"));
  EXPECT_TRUE(fs::exists(home / "src" / "app-wt"));
}

}  // namespace
