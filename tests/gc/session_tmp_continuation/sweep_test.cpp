/*
 * Runs the resumable sweep on real trees and checks what is deleted, what is kept and what is
 * remembered between steps. A step loads the work file, takes items from its queue within a
 * budget, and saves the remainder or removes the file once the queue is empty. Exploring finds
 * entries, scanning judges whether a folder is still in use, and deletion works in batches and
 * records the folder times it changes itself. Tests drive either whole steps or the single
 * functions beneath them. Ages are set by hand against one fixed time for each test, and must be
 * set after the last change to a folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "gc/session_tmp_continuation/sweep.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::gc::session_tmp_continuation;
using dorv::test::ScopedEnv;
using dorv::test::TempHome;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kDay = 86400;

// The time is cut to whole seconds, so an entry is up to one second older than asked, never
// younger. A link gets the age itself, not its target.
void set_age(const fs::path& p, std::int64_t age_secs, const Clock::time_point now) {
  const std::int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - age_secs;
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A file that cannot be opened reads as an empty string, so a missing audit log shows up as a
// failed search.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// home must precede the paths derived from it. now is taken once, so that steps within a test
// agree on what is stale.
class Sweep : public ::testing::Test {
 protected:
  TempHome home;
  ScopedEnv no_state_dir{"DORV_DAEMON_STATE_DIR", std::nullopt};
  Clock::time_point now = Clock::now();
  fs::path root = home.dorv() / "tmp";
  fs::path work = home.dorv() / "state" / "session-tmp-sweep.work.json";
  fs::path audit = home.dorv() / "state" / "gc-audit.jsonl";
  fs::path outside = home.path() / "outside";

  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside / "keep");
    dorv::test::write_file(outside / "keep" / "precious", "x");
    // The outside file is old enough to be swept, so its survival shows that the root boundary
    // held, not that it was too fresh.
    set_age(outside / "keep" / "precious", 10 * kDay, now);
    set_age(outside / "keep", 10 * kDay, now);
  }
  // Four days lies beyond the three-day limit. Only the file is aged: creating it renews its
  // folder, so a test that needs a stale folder must age that folder afterwards.
  fs::path old_file(const fs::path& p, std::string text = "data") {
    dorv::test::write_file(p, text);
    set_age(p, 4 * kDay, now);
    return p;
  }
  // Paths are collected first and handled in reverse order, so olddir/b comes before olddir. Links
  // to folders are left out and need set_age of their own.
  void age_dirs_bottom_up(const fs::path& top, std::int64_t age) {
    std::vector<fs::path> dirs;
    for (auto& e : fs::recursive_directory_iterator(top))
      if (e.is_directory() && !e.is_symlink()) dirs.push_back(e.path());
    std::sort(dirs.rbegin(), dirs.rend());
    for (const auto& d : dirs) set_age(d, age, now);
    set_age(top, age, now);
  }
  // Repeats steps until nothing is pending. It also stops when a step advances nothing, because
  // items waiting for a retry time would otherwise keep it looping with an unchanged clock.
  SweepProgress run_until_done(std::uint64_t budget = 1000) {
    SweepProgress last;
    for (int i = 0; i < 10000; ++i) {
      auto r = run_sweep_step(root, work, now, false, budget, budget);
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      if (!r) break;
      last = *r;
      if (r->pending_candidates == 0 || r->advanced_steps == 0) break;
    }
    return last;
  }
  WorkState state_with(std::deque<WorkItem> queue) {
    // A fresh state already queues an exploration of the root; replacing the queue leaves just the
    // items under test.
    WorkState s = WorkState::fresh(root, unix_secs(now));
    s.queue = std::move(queue);
    return s;
  }
};

TEST_F(Sweep, RemovesOnlyStaleEntriesInsideTheRootAndAuditsEachRemoval) {
  old_file(root / "old.txt");
  dorv::test::write_file(root / "new.txt", "fresh");
  old_file(root / "olddir" / "a");
  old_file(root / "olddir" / "b" / "c");
  fs::create_symlink(outside / "keep", root / "olddir" / "link-out");
  set_age(root / "olddir" / "link-out", 4 * kDay, now);
  // This has to follow the creation of the files and the link, since each of them renewed the time
  // of its folder.
  age_dirs_bottom_up(root / "olddir", 4 * kDay);
  old_file(root / "busy" / "stale");
  // The fresh file keeps busy and busy/sub in place, while the stale file beside them still has to
  // go.
  dorv::test::write_file(root / "busy" / "sub" / "live", "live");
  fs::create_symlink(outside, root / "link");
  set_age(root / "link", 5 * kDay, now);

  auto last = run_until_done();
  EXPECT_EQ(last.pending_candidates, 0u);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(root / "old.txt"));
  EXPECT_FALSE(fs::exists(root / "olddir"));
  EXPECT_FALSE(fs::exists(root / "busy" / "stale"));
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(root / "new.txt"));
  EXPECT_TRUE(fs::exists(root / "busy" / "sub" / "live"));
  EXPECT_EQ(read(outside / "keep" / "precious"), "x") << "a link's target is never entered";

  const std::string log = read(audit);
  // Entries inside a removed tree get their own audit lines, not just the tree's top folder.
  for (const char* p :
       {"old.txt", "olddir/a", "olddir/b/c", "olddir/b", "olddir/link-out", "busy/stale", "link"}) {
    EXPECT_NE(log.find("\"path\":\"" + (root / p).string() + "\""), std::string::npos) << p;
  }
  EXPECT_NE(log.find(R"("site":"gc.session-tmp")"), std::string::npos);
  EXPECT_NE(log.find(R"("rule":"session-tmp stale>72h")"), std::string::npos);
  EXPECT_EQ(log.find("new.txt"), std::string::npos);
}

TEST_F(Sweep, NoAuditLineMeansNoRemoval) {
  old_file(root / "old.txt");
  // A folder where the log file belongs makes the open fail for root as well, which a permission
  // change would not.
  fs::create_directories(audit);  // the log cannot be opened for appending
  auto last = run_sweep_step(root, work, now, false, 1000, 1000);
  ASSERT_TRUE(last);
  EXPECT_TRUE(fs::exists(root / "old.txt"));
  // The failure is counted and the file stays queued; the step itself still succeeds.
  EXPECT_EQ(last->failures, 1u);
  EXPECT_EQ(last->pending_file_delete, 1u) << "retried later";
  ASSERT_TRUE(last->last_error_message);
  EXPECT_NE(last->last_error_message->find("audit"), std::string::npos);
}

TEST_F(Sweep, InUseRuleAtTheThreeDayEdge) {
  struct stat st {};
  st.st_mode = S_IFREG;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whole seconds are needed here so that the nanosecond cases land exactly on the edge.
  const Clock::time_point exact{std::chrono::seconds(secs)};
  struct Case {
    std::int64_t age_s;
    long age_ns;
    bool in_use;
  } cases[] = {
      {259200, 0, true}, {259200, 1, false}, {259201, 0, false}, {-60, 0, true}, {60, 0, true}};
  for (const auto& c : cases) {
    // For 259200 s plus 1 ns, the time is one second earlier with 999999999 ns added, which is 1
    // ns past three days and no longer in use. Exactly 259200 s still counts as in use, and so
    // does a time in the future.
    st.st_mtim.tv_sec = secs - c.age_s - (c.age_ns ? 1 : 0);
    st.st_mtim.tv_nsec = c.age_ns ? 1000000000 - c.age_ns : 0;
    EXPECT_EQ(is_recent_or_changed("/x", st, nullptr, exact), c.in_use)
        << c.age_s << "s+" << c.age_ns;
  }
  // A directory the sweep touched counts by its recorded time alone.
  st.st_mode = S_IFDIR;
  st.st_mtim.tv_sec = secs - 60;
  st.st_mtim.tv_nsec = 0;
  // The folder changed a minute ago, but its time equals the recorded one, so the change was the
  // sweep's own. A difference of one nanosecond means somebody else changed it.
  MtimeMap touched{{"/x", mtime_nanos(st)}};
  EXPECT_FALSE(is_recent_or_changed("/x", st, &touched, exact));
  touched["/x"] += 1;
  EXPECT_TRUE(is_recent_or_changed("/x", st, &touched, exact));
}

TEST_F(Sweep, PathChecksRefuseLinksDotsAndMissingFolders) {
  fs::create_directories(root / "real" / "d");
  fs::create_symlink(outside, root / "via");
  struct Case {
    fs::path path;
    bool check_final;
    PathCheck want;
  } cases[] = {
      {root / "via" / "keep", false, PathCheck::unsafe},
      {root / "via", false, PathCheck::safe},
      {root / "via", true, PathCheck::unsafe},
      {root / "real" / ".." / "real", false, PathCheck::unsafe},
      {outside / "keep", false, PathCheck::unsafe},
      {root / "missing" / "x", false, PathCheck::unsafe},
      {root / "real" / "missing", true, PathCheck::safe},
      {root / "real" / "d", true, PathCheck::safe},
      {root, true, PathCheck::safe},
  };
  // The flag decides whether the last component may be a link: root/via passes without it and
  // fails with it. A link in the middle is refused either way. A missing last name is acceptable,
  // a missing parent is not. Refusal is a verdict and not an error, hence the assertion on the
  // result first.
  for (const auto& c : cases) {
    auto r = check_sweep_path(root, c.path, c.check_final);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.want) << c.path << " final=" << c.check_final;
  }
}

TEST_F(Sweep, ScanResumesByCountAndNoticesChanges) {
  const fs::path d = root / "d";
  for (int i = 0; i < 25; ++i) old_file(d / ("f" + std::to_string(i)));
  set_age(d, 4 * kDay, now);
  ScanCursor c = ScanCursor::fresh(d);
  // 25 entries at 10 a call are read as 10, 10 and 5, so the third call is the first that can give
  // a verdict. Each file holds the four bytes of "data", 100 in total.
  EXPECT_EQ(scan_with_cursor(c, now, 10, nullptr), ScanOutcome::in_progress);
  EXPECT_EQ(scan_with_cursor(c, now, 10, nullptr), ScanOutcome::in_progress);
  EXPECT_EQ(scan_with_cursor(c, now, 10, nullptr), ScanOutcome::clean);
  EXPECT_EQ(c.examined, 25u);
  EXPECT_EQ(c.apparent_bytes, 25u * 4);

  ScanCursor again = ScanCursor::fresh(d);
  EXPECT_EQ(scan_with_cursor(again, now, 10, nullptr), ScanOutcome::in_progress);
  // Touching an entry already examined turns the verdict during the skip.
  struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // The first entry in directory order is among the ten already examined, since the cursor resumes
  // by count in that same order.
  auto first = fs::directory_iterator(d)->path();
  ASSERT_EQ(::utimensat(AT_FDCWD, first.c_str(), ts, 0), 0);
  // The folder gets its earlier time back, so that the touched file is what changes the verdict.
  set_age(d, 4 * kDay, now);
  EXPECT_EQ(scan_with_cursor(again, now + std::chrono::seconds(1), 10, nullptr),
            ScanOutcome::in_use);

  // A new file changes the recorded folder time: in use at the first re-read.
  ScanCursor third = ScanCursor::fresh(d);
  EXPECT_EQ(scan_with_cursor(third, now, 10, nullptr), ScanOutcome::in_progress);
  dorv::test::write_file(d / "new", "n");
  EXPECT_EQ(scan_with_cursor(third, now, 10, nullptr), ScanOutcome::in_use);

  // An unreadable entry makes a finished scan fail, naming that entry.
  const fs::path u = root / "u";
  old_file(u / "a");
  fs::create_directories(u / "locked");
  old_file(u / "locked" / "x");
  // Ageing has to come before the lock: the recursive walk throws on a folder it may not open.
  age_dirs_bottom_up(u, 4 * kDay);
  ::chmod((u / "locked").c_str(), 0);
  // Permission bits do not stop root from reading the folder, so the failure cannot be produced
  // there.
  if (::geteuid() != 0) {
    ScanCursor f = ScanCursor::fresh(u);
    EXPECT_EQ(scan_with_cursor(f, now, 100, nullptr), ScanOutcome::failed);
    ASSERT_TRUE(f.last_failure);
    EXPECT_EQ(f.last_failure->path, u / "locked");
    EXPECT_EQ(f.last_failure->klass, "PermissionDenied");
  }
  ::chmod((u / "locked").c_str(), 0755);
  // Foreign paths keep a clean tree; an inconclusive one fails.
  ScanCursor foreign = ScanCursor::fresh(root / "d");
  foreign.foreign.insert(root / "d" / "f1");
  fs::remove(d / "new");
  // Removing the extra file renewed the folder's time, so it is aged once more.
  set_age(d, 4 * kDay, now);
  EXPECT_EQ(scan_with_cursor(foreign, now + std::chrono::seconds(2), 100, nullptr),
            ScanOutcome::in_use);
}

TEST_F(Sweep, ExploreResumesAfterTheLastHandledEntry) {
  for (int i = 0; i < 5; ++i) old_file(root / ("f" + std::to_string(i)));
  WorkState s = state_with({});
  SweepProgress report;
  // With a budget of 2 the call queues two files and a follow-up exploration that remembers the
  // last handled name.
  EXPECT_EQ(process_work_item(Explore{root, 0, std::nullopt, {}}, s, report, now, false, 2), 2u);
  int explores = 0, files = 0;
  while (!s.queue.empty()) {
    WorkItem item = std::move(s.queue.front());
    // The item is taken out before it is processed, because processing appends to the same queue.
    s.queue.pop_front();
    if (std::holds_alternative<FlatFile>(item)) {
      ++files;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Explore>(item));
    ASSERT_TRUE(std::get<Explore>(item).after);
    ++explores;
    process_work_item(std::move(item), s, report, now, false, 2);
  }
  EXPECT_EQ(files, 5);
  // Five entries at two a time: two were handled by the direct call, two by the first follow-up
  // and one by the second, which leaves no further follow-up.
  EXPECT_EQ(explores, 2);
  EXPECT_EQ(report.examined, 5u);
}

TEST_F(Sweep, WaitingItemsEndTheLoopAndRotateTheQueue) {
  std::deque<WorkItem> q;
  for (const char* n : {"a", "b", "c"})
    q.push_back(FlatFile{old_file(root / n), 1, UINT64_MAX / 2});
  ASSERT_TRUE(save_work_state(work, state_with(q)));
  auto r = run_sweep_step(root, work, now, false, 1000, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->advanced_steps, 0u);
  EXPECT_EQ(r->pending_candidates, 3u);
  EXPECT_EQ(r->pending_file_delete, 3u);
  // The queue a, b, c was rotated by one, so b is now in front and a single waiting item cannot
  // block the others for good.
  EXPECT_EQ(r->current_path, root / "b");
  EXPECT_EQ(r->retry_count, 1u);
  EXPECT_TRUE(fs::exists(root / "a"));
}

TEST_F(Sweep, ForeignAbandonedAndDryRunItems) {
  old_file(root / "theirs" / "x");
  old_file(root / "gone-wrong");
  old_file(root / "dry");
  // Both items lie under the path marked foreign below. They use up two units of work but delete
  // nothing, and the scan is dropped before its eight retries are looked at.
  WorkState s = state_with({FlatFile{root / "theirs" / "x", 0, 0},
                            Scan{ScanCursor::fresh(root / "theirs"), 1, true, {8, 0}}});
  s.foreign_owned = {root / "theirs"};
  ASSERT_TRUE(save_work_state(work, s));
  auto r = run_sweep_step(root, work, now, false, 1000, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->advanced_steps, 2u);
  EXPECT_EQ(r->abandoned, 0u) << "dropped as foreign before the gate";
  EXPECT_TRUE(fs::exists(root / "theirs" / "x"));

  // The same scan without the foreign mark: eight retries now make the sweep give it up, which
  // counts as abandoned.
  WorkState a = state_with({Scan{ScanCursor::fresh(root / "theirs"), 1, true, {8, 0}}});
  SweepProgress report;
  EXPECT_EQ(process_work_item(a.queue.front(), a, report, now, false, 10), 1u);
  EXPECT_EQ(report.abandoned, 1u);

  // The dry run needs an empty start so that it explores the root itself.
  fs::remove(work);
  auto dry = run_sweep_step(root, work, now, true, 1000, 1000);
  ASSERT_TRUE(dry);
  EXPECT_TRUE(dry->dry_run);
  // A dry run counts what it would remove, here at least the two loose files, while the files stay
  // and no audit line is written.
  EXPECT_GE(dry->removed_files, 2u);
  EXPECT_TRUE(fs::exists(root / "dry"));
  EXPECT_FALSE(fs::exists(audit));
}

TEST_F(Sweep, TreeDeletionInBatchesRecordsItsOwnChanges) {
  const fs::path d = root / "d";
  for (int i = 0; i < 5; ++i) old_file(d / ("f" + std::to_string(i)));
  set_age(d, 4 * kDay, now);
  WorkState s = state_with({});
  SweepProgress report;
  MtimeMap touched;
  // Five files and the folder are six units, taken two at a time: two files, two files, then the
  // last file together with the folder.
  auto a = delete_stale_tree(d, 2, touched, now, report, s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->outcome, DeleteOutcome::in_progress);
  EXPECT_EQ(a->units, 2u);
  // Deleting entries renewed d's time. Unless that new time is recorded, the next batch would take
  // d for a folder in use and stop halfway.
  EXPECT_TRUE(touched.contains(d));
  auto b = delete_stale_tree(d, 2, touched, now, report, s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->outcome, DeleteOutcome::in_progress);
  auto c = delete_stale_tree(d, 2, touched, now, report, s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->outcome, DeleteOutcome::done);
  EXPECT_EQ(c->units, 2u);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_EQ(s.removed_files, 5u);
  EXPECT_EQ(s.removed_dirs, 1u);
  // Five files of four bytes each; the folder adds nothing.
  EXPECT_EQ(report.reclaimed_bytes, 20u);
}

TEST_F(Sweep, MissingRootRemovesTheWorkFile) {
  // Work is still queued, so the file disappears because the root is gone and not because the
  // queue ran empty.
  ASSERT_TRUE(save_work_state(work, state_with({Explore{root, 0, std::nullopt, {}}})));
  fs::remove_all(root);
  auto r = run_sweep_step(root, work, now, false, 1000, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pending_candidates, 0u);
  EXPECT_FALSE(r->current_phase);
  EXPECT_FALSE(fs::exists(work));
}

// A sweeping process killed at random points and resumed: nothing outside the root, nothing
// live, and a work file that always loads.
TEST_F(Sweep, SurvivesKillNineAtRandomPoints) {
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 8; ++f)
      old_file(root / ("d" + std::to_string(d)) / "sub" / ("f" + std::to_string(f)));
    dorv::test::write_file(root / ("d" + std::to_string(d)) / "live", "live");
  }
  for (int d = 0; d < 6; ++d) {
    age_dirs_bottom_up(root / ("d" + std::to_string(d)) / "sub", 4 * kDay);
    // Adding the link renews the time of sub, so sub has to be aged again two lines later.
    fs::create_symlink(outside / "keep", root / ("d" + std::to_string(d)) / "sub" / "out");
    set_age(root / ("d" + std::to_string(d)) / "sub" / "out", 4 * kDay, now);
    set_age(root / ("d" + std::to_string(d)) / "sub", 4 * kDay, now);
  }
  // The seed repeats the delays, though not the exact instruction at which the child is killed.
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child sweeps three units at a time, which makes it save often and gives a kill many
      // places to land. It leaves without running the test's teardown, which belongs to the
      // parent.
      for (int i = 0; i < 100000; ++i) {
        auto r = run_sweep_step(root, work, now, false, 3, 3);
        if (!r || r->pending_candidates == 0) break;
      }
      ::_exit(0);
    }
    // Between 0 and 19999 microseconds. The child may already have finished, which is fine: the
    // signal then changes nothing.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    // Waiting for the child ensures that nobody is still writing when the work file is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // No file is a valid state too, either before the first save or after the last item. A file
    // that exists must load as it is, without being set aside as damaged.
    if (fs::exists(work)) {
      auto loaded = load_work_state(work, root, now);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->kind, LoadKind::loaded) << "round " << round;
    }
  }
  auto last = run_until_done(3);
  EXPECT_EQ(last.pending_candidates, 0u);
  for (int d = 0; d < 6; ++d) {
    EXPECT_FALSE(fs::exists(root / ("d" + std::to_string(d)) / "sub"));
    EXPECT_TRUE(fs::exists(root / ("d" + std::to_string(d)) / "live"));
  }
  EXPECT_EQ(read(outside / "keep" / "precious"), "x");
}

}  // namespace
