/*
 * Drives a RegistryWorker against a real registry file, real folders and, in places, real git
 * repositories, then checks its replies, the listed rows, the disk and the audit log. A test takes
 * the fixture's services, changes what it needs and moves them into a worker; requests then go
 * through call(), and the answer is a GcReply variant. DeleteById replies with its own outcome,
 * while a real purge and the verdict probes finish in the background, so the tests poll rows or
 * notes before asserting on them. Rows are addressed by ids counted from 1 in order of insertion,
 * so moving an insert changes which row a later request hits.
 */
#include "gc/gc/registry/worker.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "test_support/eventually.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::registry {
namespace {

namespace fs = std::filesystem;

// A worker over a real file in a temp folder, with a trash root and the audit log beside it.
class RegistryWorkerTest : public ::testing::Test {
 protected:
  // Both variables are set here, ahead of the test body, so that they are in place before a worker
  // is built or open_default_registry() is called without a path.
  RegistryWorkerTest()
      : db_env_("DORV_DATA_DB", (dir_.path() / "data.redb").string()),
        state_env_("DORV_DAEMON_STATE_DIR", (dir_.path() / "state").string()) {
    // The trash root alone is made up front. Some tests take a missing audit log as proof that
    // nothing was deleted, so nothing here may create it.
    fs::create_directories(trash());
  }
  fs::path trash() const { return dir_.path() / "trash"; }
  // Lies inside the state_dir that services() hands out. Tests block auditing by putting a folder
  // at this path, so the two must stay in step.
  fs::path audit() const { return dir_.path() / "state" / "gc-audit.jsonl"; }
  // Returned by value so that a test can replace a callback or a deadline before moving it into
  // the worker. The note callbacks capture the fixture, which outlives any worker local to a test
  // body.
  WorkerServices services() {
    WorkerServices s;
    s.state_dir = dir_.path() / "state";
    s.roots.trash = trash();
    s.roots.worktrees = dir_.path() / "worktrees";
    s.keep_file = dir_.path() / "gc-keep.json";
    s.purge_workers = 2;
    // A frozen clock makes ages exact: a row created at 10 is 999,990 seconds old, one created at
    // 1'000'000 - 60 is a minute old. Stamps can be compared by value for the same reason.
    s.now_unix = [] { return std::int64_t{1'000'000}; };
    s.note = [this](std::string_view t) {
      // Notes can arrive from the worker's threads while a test reads them, so writers and notes()
      // share this lock.
      std::lock_guard lock(notes_mu_);
      notes_.emplace_back(t);
    };
    // Goes to the same list as note, keeping one order across both sinks; the prefix lets a test
    // tell which of the two was used.
    s.gc_note = [this](std::string_view t) {
      std::lock_guard lock(notes_mu_);
      notes_.emplace_back("[gc] " + std::string(t));
    };
    // The counts are shared: a detached probe may release its guard after the test.
    s.begin_job = [jobs = jobs_]() -> std::shared_ptr<void> {
      // taken never goes down, so a test can still prove that a guard was handed out after it has
      // been released; held follows the guards that are alive now.
      ++jobs->taken;
      ++jobs->held;
      // The int carries no data. It gives the guard a non-null pointer, and the deleter, run once
      // when the last copy goes, is what lowers held.
      return std::shared_ptr<void>(new int(0), [jobs](void* p) {
        delete static_cast<int*>(p);
        --jobs->held;
      });
    };
    return s;
  }
  // Returns a copy, so callers can index and compare it without the lock while new notes come in.
  std::vector<std::string> notes() {
    std::lock_guard lock(notes_mu_);
    return notes_;
  }
  // The default creation time of 10 makes a row very old by the fixture's clock, so age spares it
  // only if a test passes a later time.
  static GcReply insert(RegistryWorker& w, std::string kind, const fs::path& p,
                        std::int64_t created = 10) {
    return w.call(
        op::Insert{std::move(kind), p.string(), std::nullopt, std::nullopt, std::nullopt, created});
  }
  // With no kind, rows of every kind are asked for. A reply of another type fails the test but
  // yields an empty list, so the caller runs on; code that indexes the result should check the
  // size first.
  static std::vector<ListRow> rows(RegistryWorker& w, std::optional<std::string> kind = {}) {
    auto r = w.call(op::List{std::move(kind)});
    auto* ok = std::get_if<reply::ListOk>(&r);
    EXPECT_TRUE(ok) << debug_render(r);
    return ok ? ok->rows : std::vector<ListRow>();
  }
  // Waits until the purge workers' outcomes reached the registry.
  static void wait_rows(RegistryWorker& w, std::size_t n) {
    // Polls up to 200 times with 20 ms pauses, about four seconds plus the calls. It gives up
    // without failing, so the caller's own assertions must show whether the count was reached.
    for (int i = 0; i < 200 && rows(w).size() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Runs verdict probes until every tracked checkout lists with a verdict of its own.
  static void probe_verdicts(RegistryWorker& w) {
    EXPECT_TRUE(test::eventually(
        [&] {
          auto r = rows(w);
          // An empty list counts as done, and so does a row with no reason, since an empty
          // optional differs from the pending text.
          bool done = std::all_of(r.begin(), r.end(), [](const ListRow& x) {
            return x.reason != std::optional<std::string>("pinned: source verification pending");
          });
          // One probe may not settle every row, so another is started when none is running and
          // rows are still pending. The result is dropped because the next poll looks again.
          if (!done && !w.verdict_probe_running()) (void)w.start_verdict_probe();
          return done;
        },
        std::chrono::seconds(60)));
  }
  // A reply that is no error becomes text with its own prefix, so a starts_with check on the
  // expected message fails and shows what came back instead.
  static std::string error_of(const GcReply& r) {
    auto* e = std::get_if<reply::Error>(&r);
    return e ? e->message : "not an error: " + debug_render(r);
  }

  // Declared before the two overrides because their initialisers use its path. Members are
  // destroyed in reverse, so the overrides end before the folder object does.
  test::TempDir dir_;
  test::ScopedEnv db_env_;
  test::ScopedEnv state_env_;
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
  // The daemon's job guards the probes took, and those still held.
  struct JobCount {
    // Atomic because a guard can be released on a probe's thread while the test reads the counts.
    std::atomic<int> taken{0}, held{0};
  };
  std::shared_ptr<JobCount> jobs_ = std::make_shared<JobCount>();
};

TEST_F(RegistryWorkerTest, InsertAndPurgeAcceptOnlyKnownKinds) {
  RegistryWorker w(services());
  EXPECT_EQ(insert(w, "trash", trash() / "a"), GcReply(reply::InsertOk{true}));
  // Inserting the same path again is no error: the false flag says that no row was added, and the
  // count of 1 below confirms it.
  EXPECT_EQ(insert(w, "trash", trash() / "a"), GcReply(reply::InsertOk{false}));
  EXPECT_TRUE(error_of(insert(w, "home", "/x")).starts_with("unknown gc kind `home`"));
  // Kinds are matched by exact case, so the capital letter makes this unknown.
  EXPECT_TRUE(error_of(insert(w, "Trash", "/x")).starts_with("unknown gc kind `Trash`"));
  EXPECT_TRUE(
      error_of(insert(w, "trash", "rel/x")).starts_with("gc insert needs an absolute path"));
  EXPECT_EQ(rows(w).size(), 1u);
  // An unknown kind in a purge is an error too, rather than a filter that matches nothing and
  // reports zero removals.
  EXPECT_TRUE(
      error_of(w.call(op::Purge{std::nullopt, "home", false})).starts_with("unknown gc kind"));
}

TEST_F(RegistryWorkerTest, VerdictsOfListedRows) {
  fs::create_directories(trash() / "kept");
  fs::create_directories(trash() / "plain");
  fs::create_directories(dir_.path() / "repo-wt");
  RegistryWorker w(services());
  (void)insert(w, "trash", trash() / "gone");
  (void)insert(w, "trash", trash() / "kept");
  (void)insert(w, "trash", trash() / "plain");
  (void)insert(w, "worktree", dir_.path() / "repo-wt");
  // Written after the rows were inserted, yet the listing below honours it, so the keep list takes
  // effect on rows that are already registered.
  std::ofstream(dir_.path() / "gc-keep.json")
      << R"({"paths":[")" + (trash() / "kept").string() + R"("]})";
  // Keyed by the last path component, which is unique among these four folders. The second listing
  // further down overwrites the entries in place.
  std::map<std::string, ListRow> by;
  for (auto& r : rows(w)) by[fs::path(r.path).filename().string()] = r;
  ASSERT_EQ(by.size(), 4u);
  EXPECT_EQ(by["gone"].state, "dangling");
  EXPECT_EQ(by["gone"].reason, "dangling: path missing");
  EXPECT_EQ(by["kept"].reason, "pinned: kept by user (dorv gc keep)");
  EXPECT_FALSE(by["kept"].reclaimable);
  EXPECT_EQ(by["plain"].state, "reclaimable");
  // A worktree cannot be judged while listing, so until a probe reports it counts as pinned and
  // carries no evaluation time.
  EXPECT_EQ(by["repo-wt"].reason, "pinned: source verification pending");
  EXPECT_EQ(by["repo-wt"].evaluated_unix, std::nullopt);
  EXPECT_TRUE(rows(w, "repo-worktree").empty());
  // The probe's verdict replaces the pending one, stamped when it arrived.
  probe_verdicts(w);
  for (auto& r : rows(w)) by[fs::path(r.path).filename().string()] = r;
  EXPECT_EQ(by["repo-wt"].reason, "pinned: not a verified git checkout");
  EXPECT_EQ(by["repo-wt"].evaluated_unix, 1'000'000);
  // Trash is judged during the listing itself, so its row gets no probe stamp even after a probe
  // has run.
  EXPECT_EQ(by["plain"].evaluated_unix, std::nullopt);
}

TEST_F(RegistryWorkerTest, PurgeRemovesOnlyReclaimableTrashAndAuditsFirst) {
  fs::create_directories(trash() / "old" / "deep");
  std::ofstream(trash() / "old" / "deep" / "f") << "x";
  fs::create_directories(trash() / "young");
  fs::create_directories(trash() / "live");
  auto s = services();
  // A process working in this folder must hold it back, although by age it is as old as the folder
  // that goes.
  s.live_cwds = [this] { return std::vector<std::string>{(trash() / "live").string()}; };
  RegistryWorker w(std::move(s));
  (void)insert(w, "trash", trash() / "old", 10);
  (void)insert(w, "trash", trash() / "young", 1'000'000 - 60);
  (void)insert(w, "trash", trash() / "live", 10);

  // The last field asks for a dry run, which answers with final counts and leaves disk and log
  // untouched. With a limit of 3,600 seconds, old (999,990) qualifies and young (60) does not. The
  // counts add up to two of the three rows, so one spared row is not counted.
  EXPECT_EQ(w.call(op::Purge{"1h", "trash", true}), GcReply(reply::PurgeOk{1, 1}));
  EXPECT_TRUE(fs::exists(trash() / "old"));
  EXPECT_FALSE(fs::exists(audit()));
  EXPECT_TRUE(error_of(w.call(op::Purge{"1x", "trash", false})).starts_with("invalid duration: "));

  // A real purge answers as soon as the work is handed out, so its first number counts removals
  // started, not finished. The wait for two rows must come before the disk is checked.
  EXPECT_EQ(w.call(op::Purge{"1h", "trash", false}), GcReply(reply::PurgeStarted{1, 1}));
  wait_rows(w, 2);
  EXPECT_FALSE(fs::exists(trash() / "old"));
  EXPECT_TRUE(fs::exists(trash() / "young"));
  EXPECT_TRUE(fs::exists(trash() / "live"));
  auto log = test::slurp(audit());
  EXPECT_NE(log.find(R"("event":"delete","site":"gc.entry-delete","path":")" +
                     (trash() / "old").string() +
                     R"(","rule":"kind=trash registry_id=1 automatic purge)"),
            std::string::npos)
      << log;
  // One newline means one record: the dry run, the rejected duration and the two spared folders
  // wrote nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// The lines of each purge outcome, word for word: a removal, and a deletion the audit refused.
TEST_F(RegistryWorkerTest, PurgeOutcomeLinesKeepTheirForm) {
  fs::create_directories(trash() / "old");
  RegistryWorker w(services());
  (void)insert(w, "trash", trash() / "old", 10);
  EXPECT_EQ(w.call(op::Purge{std::nullopt, "trash", false}), GcReply(reply::PurgeStarted{1, 0}));
  wait_rows(w, 0);
  // Read straight after the row has gone, so the removal note has to be posted no later than the
  // row is dropped.
  EXPECT_EQ(notes(), std::vector<std::string>{"[gc] purge: removed " + (trash() / "old").string() +
                                              " (trash)"});

  fs::create_directories(trash() / "kept");
  (void)insert(w, "trash", trash() / "kept", 10);
  // The first removal created the log as a regular file, which must go before a folder can take
  // its place.
  fs::remove(audit());
  fs::create_directories(audit());  // the audit log cannot be written
  // The purge still reports one removal started, because the audit is tried by the purge worker
  // later. The refusal therefore shows up as a note and not in this reply.
  EXPECT_EQ(w.call(op::Purge{std::nullopt, "trash", false}), GcReply(reply::PurgeStarted{1, 0}));
  // The row stays after a refused deletion, so waiting on the row count would tell nothing; the
  // second note is the sign that the attempt is over.
  ASSERT_TRUE(test::eventually([&] { return notes().size() == 2; }));
  EXPECT_TRUE(notes()[1].starts_with("[gc] purge: failed to remove " + (trash() / "kept").string() +
                                     " (trash): refusing unaudited deletion: "))
      << notes()[1];
  EXPECT_TRUE(fs::exists(trash() / "kept"));
  EXPECT_EQ(rows(w).size(), 1u);
}

// The verdict probe holds the daemon's job guard until its verdicts are sent.
TEST_F(RegistryWorkerTest, TheVerdictProbeHoldsAJobGuard) {
  fs::create_directories(dir_.path() / "plain");
  RegistryWorker w(services());
  (void)insert(w, "worktree", dir_.path() / "plain");
  probe_verdicts(w);
  EXPECT_EQ(rows(w)[0].reason, std::optional<std::string>("pinned: not a verified git checkout"));
  // At least one and not exactly one, since probe_verdicts may start several probes before the row
  // is settled.
  EXPECT_GE(jobs_->taken.load(), 1);
  // The verdict can be listed a moment before the probe lets go of its guard, so the count is
  // polled down to zero.
  EXPECT_TRUE(test::eventually([&] { return jobs_->held == 0; }));
}

TEST_F(RegistryWorkerTest, RemovalsOutsideTheirRootOrWithoutAuditAreRefused) {
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "keepme");
  RegistryWorker w(services());
  (void)insert(w, "trash", outside);                     // a trash row outside the trash root
  (void)insert(w, "trash", trash() / ".." / "outside");  // the same through ".."
  EXPECT_NE(error_of(w.call(op::DeleteById{1})).find("outside"), std::string::npos);
  // This path begins with the trash root as text but resolves beside it, so a plain prefix
  // comparison would accept it. The row must be judged by where the path leads.
  EXPECT_NE(error_of(w.call(op::DeleteById{2})).find("outside"), std::string::npos);
  EXPECT_TRUE(fs::exists(outside / "keepme"));
  EXPECT_EQ(rows(w).size(), 2u);
  EXPECT_FALSE(fs::exists(audit()));  // refused before anything was claimed

  // An audit log that cannot be written refuses the deletion.
  fs::create_directories(trash() / "t");
  (void)insert(w, "trash", trash() / "t");
  fs::create_directories(audit());  // a folder where the log should be
  EXPECT_TRUE(error_of(w.call(op::DeleteById{3})).starts_with("refusing unaudited deletion: "));
  EXPECT_TRUE(fs::exists(trash() / "t"));
  fs::remove(audit());
  // The same id works once the log can be written, which shows that the refusal kept both the row
  // and the folder.
  EXPECT_EQ(w.call(op::DeleteById{3}), GcReply(reply::PurgeOk{1, 0}));
  EXPECT_FALSE(fs::exists(trash() / "t"));
  // Deleting an id whose row is gone is no error; the reply counts zero removals.
  EXPECT_EQ(w.call(op::DeleteById{3}), GcReply(reply::PurgeOk{0, 0}));
}

TEST_F(RegistryWorkerTest, LedgerAndVisitsRoundTrip) {
  RegistryWorker w(services());
  CreatedEntry e{"s1", "/w/a", CreatedEntryKind::dir, "agent", 5, {}, {}, {}};
  EXPECT_EQ(w.call(op::InsertCreated{e}), GcReply(reply::CreatedInsertOk{true}));
  // The query names a path below the recorded one, so a directory entry must also be found for
  // what lies inside it.
  EXPECT_EQ(w.call(op::QueryCreated{"s1", "/w/a/b"}), GcReply(reply::CreatedRowsOk{{e}}));
  // Recorded without a time, the visit comes back below stamped with the fixture's clock,
  // 1,000,000, and with a count of 1.
  EXPECT_EQ(w.call(op::RecordRepoVisit{"/r", "/r/x", std::nullopt}), GcReply(reply::RepoVisitOk{}));
  EXPECT_EQ(w.call(op::ListRepoVisits{}),
            GcReply(reply::RepoVisitsOk{{RepoVisit{"/r", 1'000'000, 1, "/r/x"}}}));
}

TEST_F(RegistryWorkerTest, HandsOverFromAnotherProcessThatHoldsTheFile) {
  // Two one-way signals: the child reports on ready that it has the file, and the parent lets it
  // go through release.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Forked before any worker exists, because a fork copies just the calling thread and could leave
  // another thread's lock held in the child.
  pid_t holder = ::fork();
  if (holder == 0) {
    // The child keeps the registry open while it blocks on the release pipe. It leaves through
    // _exit, which runs no destructors, so the fixture's teardown stays with the parent.
    auto db = open_default_registry();
    char c = db ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to open the file; without this the worker could get there
  // first and no handover would happen.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto s = services();
  // A published pid is what leads to the stop request here; the next test publishes none and
  // expects no request.
  s.published_daemon_pid = [holder] { return std::optional<std::uint32_t>(holder); };
  std::atomic<bool> asked{false};
  // Stands in for the daemon's shutdown: one byte ends the child's read, the child exits and the
  // file becomes free.
  s.stop_previous_daemon = [&] {
    asked = true;
    (void)!::write(release[1], "x", 1);
  };
  s.handover_deadline = std::chrono::milliseconds(5000);
  s.retry_interval = std::chrono::milliseconds(300);
  RegistryWorker w(std::move(s));
  // Sent while the file may still be held, yet it must succeed, so a request made during the
  // handover waits instead of failing.
  EXPECT_EQ(insert(w, "trash", trash() / "a"), GcReply(reply::InsertOk{true}));
  EXPECT_TRUE(asked);
  int status = 0;
  ::waitpid(holder, &status, 0);
  auto n = notes();
  // Exactly three notes, in order: the failed open, the stop request and the successful retry.
  // Retries in between must add none.
  ASSERT_EQ(n.size(), 3u);
  EXPECT_TRUE(n[0].starts_with("note: gc registry unavailable (gc db error: ")) << n[0];
  EXPECT_EQ(n[1], "data.redb is locked; asking the previous daemon to stop");
  EXPECT_EQ(n[2], "note: gc registry opened after retry");
}

TEST_F(RegistryWorkerTest, WhileUnavailableRequestsGetTheRetryingMessageAtOnce) {
  auto held = std::make_optional(open_default_registry());
  ASSERT_TRUE(*held);
  auto s = services();
  s.published_daemon_pid = [] { return std::nullopt; };  // no daemon.json: no stop request
  bool asked = false;
  s.stop_previous_daemon = [&] { asked = true; };
  // A short handover window, so the worker soon moves from holding requests back to answering them
  // with the error.
  s.handover_deadline = std::chrono::milliseconds(200);
  s.retry_interval = std::chrono::milliseconds(200);
  RegistryWorker w(std::move(s));
  auto m = error_of(w.call(op::List{}, std::chrono::seconds(5)));
  EXPECT_TRUE(m.starts_with("gc registry unavailable (gc db error: ")) << m;
  EXPECT_TRUE(m.ends_with("); the daemon is retrying")) << m;
  // Destroying the registry object frees the file. The worker is not told, so its own retry, every
  // 200 ms, has to notice.
  held.reset();  // the holder goes away
  bool served = false;
  // Up to 100 tries with 50 ms pauses, at least five seconds, which leaves room for many retry
  // intervals. Replies that are still errors are expected on the way.
  for (int i = 0; i < 100 && !served; ++i) {
    served = std::holds_alternative<reply::ListOk>(w.call(op::List{}));
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  EXPECT_FALSE(asked);
}

TEST(PurgeConcurrency, ReadsAPositiveCountElseTheMachine) {
  // hardware_concurrency may return 0 when the count is unknown, so it is raised to 1 and then
  // capped at 8: 0 gives 1, 4 gives 4 and 16 gives 8.
  auto fallback = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  for (auto [text, want] : {std::pair<const char*, std::size_t>{" 3 ", 3},
                            {"+2", 2},
                            {"0", fallback},
                            {"-2", fallback},
                            {"x", fallback},
                            {"+", fallback},
                            {"", fallback}}) {
    test::ScopedEnv env("DORV_GC_PURGE_CONCURRENCY", text);
    EXPECT_EQ(purge_concurrency(), want) << text;
  }
}

}  // namespace
}  // namespace dorv::gc::registry

namespace dorv::gc::registry {
namespace {

// A real repository with a linked worktree, deleted by id through `git worktree remove`.
TEST_F(RegistryWorkerTest, WorktreeDeletionKeepsIgnoredWorkAndNeedsItsRepository) {
  auto repo = dir_.path() / "repo";
  auto wt = dir_.path() / "repo-wt";
  fs::create_directories(repo);
  // The ignore rules are committed before the worktree is added, so the new checkout has them and
  // both .env and node_modules count as ignored there.
  std::string git = "cd '" + repo.string() +
                    "' && git init -q -b main && printf '.env\\nnode_modules/\\n' > .gitignore && "
                    "git add .gitignore && git -c user.email=t@t -c user.name=t commit -q -m init "
                    "&& git worktree add -q ../repo-wt -b feat";
  ASSERT_EQ(std::system(git.c_str()), 0);
  std::ofstream(wt / ".env") << "SECRET=1";
  // A cache is a folder tagged as one; an untagged ignored folder holds work like `.env` does.
  fs::create_directories(wt / "node_modules" / "x");
  std::ofstream(wt / "node_modules" / "CACHEDIR.TAG")
      << "Signature: 8a477f597d28d172789f06886806bc55\n";
  RegistryWorker w(services());
  EXPECT_EQ(w.call(op::Insert{"worktree", wt.string(), repo.string(), "feat", {}, 10}),
            GcReply(reply::InsertOk{true}));
  // Id 2 names no repository, so it cannot be deleted by id. It stays registered and is the one
  // row the purge at the end holds back.
  EXPECT_EQ(w.call(op::Insert{"worktree", (dir_.path() / "norepo").string(), {}, {}, {}, 10}),
            GcReply(reply::InsertOk{true}));
  auto refused = error_of(w.call(op::DeleteById{1}));
  EXPECT_NE(refused.find("ignored files that are not caches"), std::string::npos) << refused;
  EXPECT_TRUE(fs::exists(wt / ".env"));
  EXPECT_NE(error_of(w.call(op::DeleteById{2})).find("names no repository"), std::string::npos);

  fs::remove(wt / ".env");  // caches alone do not hold the removal back
  EXPECT_EQ(w.call(op::DeleteById{1}), GcReply(reply::PurgeOk{1, 0}));
  EXPECT_FALSE(fs::exists(wt));
  // The rule text records who asked: an explicit request here, where a purge writes that it was
  // automatic.
  EXPECT_NE(test::slurp(audit()).find(R"("rule":"kind=worktree registry_id=1 explicit DeleteById)"),
            std::string::npos);
  // A purge never removes a worktree it cannot classify.
  EXPECT_EQ(w.call(op::Purge{std::nullopt, "worktree", true}), GcReply(reply::PurgeOk{0, 1}));
}

}  // namespace
}  // namespace dorv::gc::registry

namespace dorv::gc::registry {
namespace {

TEST_F(RegistryWorkerTest, ClonesAreRemovedOnlyInsideTheirRepositorysPlaces) {
  auto repo = dir_.path() / "proj";
  fs::create_directories(repo / ".extern-repos" / "lib");
  fs::create_directories(dir_.path() / "proj-issue-7");
  fs::create_directories(dir_.path() / "Documents" / "keep");
  RegistryWorker w(services());
  auto ins = [&](std::string kind, const fs::path& p) {
    return w.call(op::Insert{std::move(kind), p.string(), repo.string(), {}, {}, 10});
  };
  (void)ins("sibling-clone", dir_.path() / "Documents");     // id 1: not a sibling clone
  (void)ins("extern-repo", repo / ".." / "Documents");       // id 2: outside .extern-repos
  (void)ins("sibling-clone", dir_.path() / "proj-issue-7");  // id 3
  (void)ins("extern-repo", repo / ".extern-repos" / "lib");  // id 4
  // Documents lies beside the repository just as proj-issue-7 does, so the position alone does not
  // make a folder a sibling clone.
  EXPECT_NE(error_of(w.call(op::DeleteById{1})).find("not a sibling"), std::string::npos);
  EXPECT_NE(error_of(w.call(op::DeleteById{2})).find("outside"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_.path() / "Documents" / "keep"));
  // Without a verdict no clone is purged; with one, none of these is a git checkout proven clean
  // and pushed (all were just touched), so all of them stay.
  EXPECT_EQ(w.call(op::Purge{std::nullopt, std::nullopt, true}), GcReply(reply::PurgeOk{0, 4}));
  probe_verdicts(w);
  for (const auto& r : rows(w)) EXPECT_EQ(r.reason, "spared: recently active") << r.path;
  EXPECT_EQ(w.call(op::Purge{std::nullopt, std::nullopt, false}),
            GcReply(reply::PurgeStarted{0, 4}));
  EXPECT_TRUE(fs::exists(dir_.path() / "proj-issue-7"));
  // An explicit request by id removes what the purge just spared as recently active, though the
  // place checks above still apply to it.
  EXPECT_EQ(w.call(op::DeleteById{3}), GcReply(reply::PurgeOk{1, 0}));
  EXPECT_EQ(w.call(op::DeleteById{4}), GcReply(reply::PurgeOk{1, 0}));
  EXPECT_FALSE(fs::exists(dir_.path() / "proj-issue-7"));
  EXPECT_FALSE(fs::exists(repo / ".extern-repos" / "lib"));
  EXPECT_TRUE(fs::exists(repo));
}

}  // namespace
}  // namespace dorv::gc::registry

namespace dorv::gc::registry {
namespace {

// Sibling clones judged by their checkout: a clean and pushed one goes, one holding an unpushed
// commit stays; a recorded process inside keeps the clean one too.
TEST_F(RegistryWorkerTest, PurgeRemovesOnlyClonesWhoseWorkIsPublished) {
  test::GitIdentity identity(dir_.path());
  test::ScopedEnv age("DORV_GC_EXTERN_REPO_MAX_AGE_SECS", "0");
  test::ScopedEnv no_docker("PATH", "/usr/bin:/bin");  // a stopped docker would pin every tree
  auto q = [](const fs::path& p) { return test::shq(p); };
  auto origin = dir_.path() / "origin.git", repo = dir_.path() / "proj";
  auto clean = dir_.path() / "proj-clean", mine = dir_.path() / "proj-mine";
  // Builds a bare origin, a repository that pushes commit a, and two clones of it. The second
  // clone then gains commit b, which is never pushed; that is the one difference between them.
  std::string git = "git init -q --bare " + q(origin) + " && git clone -q " + q(origin) + " " +
                    q(repo) + " 2>/dev/null && cd " + q(repo) +
                    " && echo a > a && git add a && git commit -qm a && git push -q origin main" +
                    " && git clone -q " + q(origin) + " " + q(clean) + " && git clone -q " +
                    q(origin) + " " + q(mine) + " && cd " + q(mine) +
                    " && echo b > b && git add b && git commit -qm b";
  ASSERT_EQ(std::system(git.c_str()), 0);
  // Old enough that only the checkout decides.
  for (const auto& p : {clean, mine})
    ASSERT_EQ(std::system(("find " + q(p) + " -exec touch -h -d '2 hours ago' {} +").c_str()), 0);
  RegistryWorker w(services());
  for (const auto& p : {clean, mine})
    (void)w.call(op::Insert{"sibling-clone", p.string(), repo.string(), {}, {}, 10});
  // Before the verdict probe has judged them, neither goes.
  EXPECT_EQ(w.call(op::Purge{std::nullopt, "sibling-clone", false}),
            GcReply(reply::PurgeStarted{0, 2}));
  probe_verdicts(w);
  EXPECT_EQ(w.call(op::Purge{std::nullopt, "sibling-clone", false}),
            GcReply(reply::PurgeStarted{1, 1}));
  // Waits for the removal and for a reason on the row that is left, since the assertion below
  // reads that reason.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto r = rows(w);
        return r.size() == 1 && r[0].reason.has_value();
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(clean));
  EXPECT_TRUE(fs::exists(mine / "b"));
  EXPECT_EQ(rows(w)[0].reason, "pinned: uncommitted or unpushed work");
  EXPECT_NE(test::slurp(audit()).find(clean.string()), std::string::npos);
}

}  // namespace
}  // namespace dorv::gc::registry

namespace dorv::gc::registry {
namespace {

// The low-space purge takes only the old source trees the creation ledger shows this program
// made, and only on a reclaimable verdict.
TEST_F(RegistryWorkerTest, LowSpacePurgeDispatchesOnlyLedgerEntriesAndStillVerifies) {
  auto ours = dir_.path() / "proj-wt-1";
  auto theirs = dir_.path() / "proj-wt-2";
  fs::create_directories(ours / "src");
  fs::create_directories(theirs);
  fs::create_directories(trash() / "t1");
  RegistryWorker w(services());
  auto repo = (dir_.path() / "proj").string();
  for (const auto& p : {ours, theirs})
    (void)w.call(op::Insert{"sibling-clone", p.string(), repo, {}, {}, 10});
  (void)w.call(op::Insert{"trash", (trash() / "t1").string(), {}, {}, {}, 10});
  // The ledger gets one source tree and one trash folder; theirs is left out. That gives one row
  // missing from the ledger and one recorded row of the wrong kind.
  for (const auto& p : {ours, trash() / "t1"}) {
    CreatedEntry c;
    c.session_id = "s1";
    c.path = p.string();
    c.created_unix = 10;
    ASSERT_EQ(w.call(op::InsertCreated{c}), GcReply(reply::CreatedInsertOk{true}));
  }
  // No registered path lies under this root, so nothing is even considered and both counts are
  // zero.
  EXPECT_EQ(w.purge_low_space({"/elsewhere"}, 100), GcReply(reply::PurgeStarted{0, 0}));
  // The second argument is a cutoff on creation time: 10 leaves out an entry created at 10, while
  // 100 in the next call takes it in. That call then counts ours alone, held back because its
  // verdict is pending.
  EXPECT_EQ(w.purge_low_space({dir_.path().string()}, 10), GcReply(reply::PurgeStarted{0, 0}));
  EXPECT_EQ(w.purge_low_space({dir_.path().string()}, 100), GcReply(reply::PurgeStarted{0, 1}));
  // Not a checkout proven clean and pushed: its verdict keeps it.
  probe_verdicts(w);
  EXPECT_EQ(w.purge_low_space({dir_.path().string()}, 100), GcReply(reply::PurgeStarted{0, 1}));
  EXPECT_TRUE(fs::exists(ours / "src"));
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(trash() / "t1"));
  EXPECT_EQ(rows(w).size(), 3u);
}

}  // namespace
}  // namespace dorv::gc::registry

namespace dorv::gc::registry {
namespace {

// A watch starts the watch service, which registers what the folder holds at once and what
// appears in it later; a kind the service does not know is answered but registers nothing.
TEST_F(RegistryWorkerTest, WatchRegistersAgentWorktreesAsTheyAppear) {
  auto repo = dir_.path() / "app";
  auto watched = repo / ".claude" / "worktrees";
  fs::create_directories(watched / "agent-1");
  fs::create_directories(dir_.path() / "t" / "agent-9");
  RegistryWorker w(services());
  EXPECT_EQ(w.call(op::Watch{"trash", (dir_.path() / "t").string(), repo.string()}),
            GcReply(reply::WatchOk{}));
  EXPECT_EQ(w.call(op::Watch{"worktree", watched.string(), repo.string()}),
            GcReply(reply::WatchOk{}));
  auto has = [&](const fs::path& p) {
    for (const auto& r : rows(w, "worktree"))
      if (r.path == p.string()) return true;
    return false;
  };
  EXPECT_TRUE(test::eventually([&] { return has(watched / "agent-1"); }, std::chrono::seconds(60)));
  // Created once agent-1 is listed, so this one has to be picked up by the running watch and not
  // by the first scan.
  fs::create_directories(watched / "agent-2");
  fs::create_directories(watched / "notes");
  EXPECT_TRUE(test::eventually([&] { return has(watched / "agent-2"); }, std::chrono::seconds(60)));
  // The two agent worktrees are the whole list: neither notes nor the agent-9 folder under the
  // unknown kind has a row.
  EXPECT_EQ(rows(w).size(), 2u);
}

}  // namespace
}  // namespace dorv::gc::registry

namespace dorv::gc::registry {
namespace {

// The probe inventories the visited repositories on its own thread; its report lists as
// repo-worktree rows, also beside the tracked rows, and keeps its scan queue in the state folder.
TEST_F(RegistryWorkerTest, TheProbeReportListsTheWorktreesOfVisitedRepositories) {
  test::GitIdentity identity(dir_.path());
  test::ScopedEnv home("HOME", (dir_.path() / "home").string());
  test::ScopedEnv mode("DORV_GC_REPO_WORKTREES", "observe");
  test::ScopedEnv no_gh("PATH", "/usr/bin:/bin");
  auto repo = dir_.path() / "home" / "app";
  fs::create_directories(repo);
  test::sh("cd " + test::shq(repo) +
           " && git init -q && git commit -q --allow-empty -m init && git worktree add -q "
           "../app-wt-1 -b feat");
  auto s = services();
  // services() does not set this flag, so the test turns it on itself before building the worker.
  s.repo_worktree_probe = true;
  RegistryWorker w(std::move(s));
  // The recorded visit leads the probe to the repository; no row is inserted for it or for its
  // worktree.
  EXPECT_EQ(w.call(op::RecordRepoVisit{repo.string(), repo.string(), 5}),
            GcReply(reply::RepoVisitOk{}));
  auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& r : rows(w, "repo-worktree")) {
      // Id 0 marks a row that comes from the probe's report and not from the registry, where ids
      // start at 1.
      EXPECT_EQ(r.id, 0);
      EXPECT_EQ(r.kind, "repo-worktree");
      names.push_back(fs::path(r.path).filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_TRUE(test::eventually(
      [&] {
        // Skips rounds in which a pass is running. Otherwise it starts another pass and checks
        // whatever report has been handed over so far, so an incomplete report is followed by a
        // fresh pass.
        if (w.repo_worktree_probe_running()) return false;
        (void)w.start_repo_worktree_probe();
        return listed() == std::vector<std::string>{"app", "app-wt-1"};
      },
      std::chrono::seconds(90)));
  EXPECT_EQ(rows(w).size(), 2u);
  EXPECT_TRUE(rows(w, "trash").empty());
  EXPECT_TRUE(fs::exists(dir_.path() / "state" / "gc" / "scan-queue.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "state" / "gc" / "fs-crawl.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "state" / "target-sizes.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "home" / "app-wt-1"));
  // Each pass held the daemon's job guard until its report was handed over.
  EXPECT_GE(jobs_->taken.load(), 1);
  EXPECT_TRUE(test::eventually([&] { return jobs_->held == 0; }));
}

}  // namespace
}  // namespace dorv::gc::registry

namespace dorv::gc::registry {
namespace {

// Builds a report entry by hand, so a test can claim any class for a path whatever the disk holds.
// The reason text is the same even for a pinned entry, so the class must decide.
daemon::gc_service::scan_queue::RepoWorktreeCandidate candidate(const fs::path& p,
                                                                const fs::path& repo,
                                                                worktrees::ReclaimClass cls) {
  daemon::gc_service::scan_queue::RepoWorktreeCandidate c;
  c.row.path = p.string();
  c.row.repo = repo.string();
  c.row.reason = "reclaimable: landed";
  c.row.status = cls;
  c.row.branch = "feat";
  return c;
}

// Observe mode names each reclaimable worktree on every pass and touches nothing; a worktree a
// live session works in is never named.
TEST_F(RegistryWorkerTest, ObserveModeNamesReclaimableWorktreesOnly) {
  // The padded word still selects observe mode, so the setting is trimmed and accepts this
  // spelling as well as observe.
  test::ScopedEnv mode("DORV_GC_REPO_WORKTREES", " dry ");
  auto live = dir_.path() / "wt-live";
  fs::create_directories(live / "sub");
  auto s = services();
  // The session works in a subfolder, and that must be enough to hold the whole worktree.
  s.live_cwds = [live] { return std::vector<std::string>{(live / "sub").string()}; };
  RegistryWorker w(std::move(s));
  using worktrees::ReclaimClass;
  std::vector<daemon::gc_service::scan_queue::RepoWorktreeCandidate> list{
      candidate(dir_.path() / "wt-a", "/r", ReclaimClass::reclaimable),
      candidate(dir_.path() / "wt-b", "/r", ReclaimClass::reclaimable),
      candidate(dir_.path() / "wt-c", "/r", ReclaimClass::pinned),
      candidate(live, "/r", ReclaimClass::reclaimable)};
  ASSERT_TRUE(w.report_worktree_candidates(list));
  ASSERT_TRUE(w.report_worktree_candidates(list));
  auto listed = rows(w, "repo-worktree");
  ASSERT_EQ(listed.size(), 4u);
  // The entry was reported as reclaimable; the live process overrides both that class and its
  // reason in the listing.
  EXPECT_EQ(listed[3].reason, "process inside");
  EXPECT_TRUE(listed[3].live_locked);
  std::vector<std::string> observed;
  for (const auto& n : notes())
    if (n.find("observe mode") != std::string::npos) observed.push_back(n);
  // Two nameable worktrees, wt-a and wt-b, over two reports give four notes. Naming a worktree
  // once and then keeping quiet would give two.
  EXPECT_EQ(observed.size(), 4u);
  EXPECT_EQ(observed[0], "gc tick: observe mode, would remove repo worktree " +
                             (dir_.path() / "wt-a").string() + " (reclaimable: landed)");
}

// Mode on hands a reclaimable worktree to the removal, which judges it afresh: a worktree with
// uncommitted work is spared at delete time, stays on disk, and lists with the deferral.
TEST_F(RegistryWorkerTest, OnModeRemovalIsJudgedAgainAtDeleteTime) {
  test::GitIdentity identity(dir_.path());
  test::ScopedEnv mode("DORV_GC_REPO_WORKTREES", "on");
  test::ScopedEnv no_gh("PATH", "/usr/bin:/bin");
  auto repo = dir_.path() / "app";
  fs::create_directories(repo);
  // The file is written after the worktree is added and is never committed, so the report's claim
  // below contradicts the checkout.
  test::sh("cd " + test::shq(repo) +
           " && git init -q && git commit -q --allow-empty -m init && git worktree add -q "
           "../app-wt -b feat && echo work > ../app-wt/file");
  RegistryWorker w(services());
  ASSERT_TRUE(w.report_worktree_candidates(
      {candidate(dir_.path() / "app-wt", repo, worktrees::ReclaimClass::reclaimable)}));
  EXPECT_TRUE(test::eventually(
      [&] {
        auto r = rows(w, "repo-worktree");
        // The row starts with the reason from the report; this prefix shows that the removal ran
        // and its refusal was written back to the listing.
        return r.size() == 1 && r[0].reason && r[0].reason->starts_with("removal deferred: ");
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(fs::exists(dir_.path() / "app-wt" / "file"));
  auto n = notes();
  EXPECT_TRUE(std::any_of(n.begin(), n.end(), [](const std::string& l) {
    return l.starts_with("gc: spared repo worktree ");
  }));
}

}  // namespace
}  // namespace dorv::gc::registry
