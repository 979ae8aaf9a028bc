/*
 * Tests the periodic cleanup: the sweep of session folders, the stamps that space runs apart, the
 * settings, the free-space probe and the ticker that starts sweeps. Session tests pass a fixed
 * `kNow` and back-date folders against it, then read the audit log from a state folder set through
 * the environment. Ticker tests share atomics with callbacks on other threads and poll for
 * results, since a tick returns before its sweep is done. The last test runs the chain in a real
 * daemon, where ages must follow the real clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "gc/daemon/gc_service/maintenance_sweeps.hpp"
#include "guards/rm_tool/safe_rm.hpp"
#include "test_support/eventually.hpp"
#include "test_support/live_daemon.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::daemon::gc_service;
using namespace std::chrono_literals;
using dorv::test::ScopedEnv;
using dorv::test::TempDir;
using dorv::test::TempHome;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kHour = 3600;
// Above any pid_max, so no process runs with it.
constexpr const char* kDeadPid = "4294967";

// Dates a link itself, not its target. A failed ASSERT leaves only this helper; the calling test
// carries on with the failure recorded.
void set_mtime(const fs::path& p, std::int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

fs::path session_dir(const fs::path& sessions, const std::string& name, std::int64_t mtime,
                     const std::string& bridge = {}) {
  fs::path d = sessions / name;
  fs::create_directories(d);
  if (!bridge.empty()) dorv::test::write_file(d / "bridge.jsonl", bridge);
  // Dated last, because writing bridge.jsonl into the folder would refresh its time.
  set_mtime(d, mtime);
  return d;
}

struct SessionsFixture : ::testing::Test {
  TempDir tmp{"dorv-sessions"};
  ScopedEnv state_env{"DORV_DAEMON_STATE_DIR", (tmp.path() / "state").string()};
  // `canonical` needs an existing path, so it is applied to the temp folder and not to `sessions`,
  // which SetUp creates later. Resolving links here lets these paths match the audit text letter
  // for letter.
  fs::path sessions = fs::canonical(tmp.path()) / "sessions";
  fs::path audit = tmp.path() / "state" / "gc-audit.jsonl";
  void SetUp() override { fs::create_directories(sessions); }
};

TEST(SessionNotability, RoutineEventsAreAmbientAnythingElseNotable) {
  TempDir tmp;
  // The long quiet case mixes a CRLF ending, empty and blank lines and a last line without a
  // newline; none of these makes a folder notable. A single line that is not a known routine event
  // does, including one that cannot be parsed, so doubt leads to the longer retention.
  struct Case {
    const char* bridge;  // nullptr: no bridge.jsonl
    bool notable;
  } cases[] = {
      {nullptr, false},
      {"{\"event\":\"admission_queued\"}\r\n\n  \n{\"event\":\"catalog_advertised\"}\n"
       "{\"event\":\"model_substituted\"}\n{\"event\":\"admission_acquired\"}",
       false},
      {"{\"event\":\"admission_queued\"}\n{\"event\":\"error\"}\n", true},
      {"not json\n", true},
      {"{\"kind\":\"x\"}\n", true},
      {"[1]\n", true},
      {"{\"event\":7}\n", true},
      {"\xff\xfe\n", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path d = tmp.path() / std::to_string(i++);
    fs::create_directories(d);
    if (c.bridge) dorv::test::write_file(d / "bridge.jsonl", c.bridge);
    EXPECT_EQ(session_has_notable_events(d), c.notable) << (c.bridge ? c.bridge : "(none)");
  }
}

TEST_F(SessionsFixture, RemovesStaleDeadFoldersAfterAnAuditLine) {
  const std::string routine = "{\"event\":\"admission_queued\"}\n";
  const std::string err = "{\"event\":\"error\"}\n";
  const std::string dead = kDeadPid;
  // Ages sit on both sides of each limit: 49 and 47 hours around the 48 for ambient folders, 31
  // and 29 days around the 30 for notable ones.
  auto ambient_old = session_dir(sessions, dead + "__1", kNow - 49 * kHour, routine);
  auto ambient_young = session_dir(sessions, dead + "__2", kNow - 47 * kHour, routine);
  auto notable_young = session_dir(sessions, dead + "__3", kNow - 29 * 24 * kHour, err);
  // A leading plus is accepted in both the pid and the start time, so this name still counts as a
  // session folder.
  auto notable_old = session_dir(sessions, "+" + dead + "__+4", kNow - 31 * 24 * kHour, err);
  // Any running process with the pid spares the folder, whatever its start time says.
  auto live = session_dir(sessions, std::to_string(::getpid()) + "__456", kNow - 99 * 24 * kHour);
  // Names that are not <pid>__<start>, and a plain file, are left alone and counted nowhere.
  std::vector<fs::path> odd;
  // In turn: no separator, a single underscore, an empty pid, an empty start, a pid too large for
  // 32 bits, and a start that is not a number.
  for (const char* n : {"abc", "123_456", "__456", "123__", "99999999999__1", "1__x"})
    odd.push_back(session_dir(sessions, n, kNow - 99 * 24 * kHour));
  dorv::test::write_file(sessions / (dead + "__9"), "file");

  auto r = sweep_session_state_dirs(sessions, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->removed, 2u);
  EXPECT_EQ(r->kept_live, 1u);
  // Just the notable folder is counted here; the young ambient one stays without showing up in any
  // counter.
  EXPECT_EQ(r->kept_notable, 1u);
  EXPECT_EQ(r->skipped, 0u);
  EXPECT_FALSE(fs::exists(ambient_old));
  EXPECT_FALSE(fs::exists(notable_old));
  for (const auto& p : {ambient_young, notable_young, live}) EXPECT_TRUE(fs::exists(p)) << p;
  for (const auto& p : odd) EXPECT_TRUE(fs::exists(p)) << p;

  std::string log = dorv::test::slurp(audit);
  EXPECT_NE(log.find("\"path\":\"" + ambient_old.string() + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("session-state ambient stale>48h"), std::string::npos);
  EXPECT_NE(log.find("session-state notable stale>30d"), std::string::npos);
  EXPECT_NE(log.find("\"site\":\"gc.session-state\""), std::string::npos);
}

TEST_F(SessionsFixture, ALinkToAnOutsideFolderIsNeverFollowed) {
  TempDir outside{"dorv-outside"};
  dorv::test::write_file(outside.path() / "work.txt", "precious");
  set_mtime(outside.path(), kNow - 99 * 24 * kHour);
  // The name fits the pattern and the target is 99 days old, so a sweep that looked through the
  // link would find it stale.
  fs::create_directory_symlink(outside.path(), sessions / (std::string(kDeadPid) + "__1"));
  // A stale folder whose inside holds a link out: the link goes, its target stays.
  auto d = session_dir(sessions, std::string(kDeadPid) + "__2", kNow - 99 * 24 * kHour);
  fs::create_directory_symlink(outside.path(), d / "out");
  // Adding the link changed the folder's write time, so it is dated again.
  set_mtime(d, kNow - 99 * 24 * kHour);
  auto r = sweep_session_state_dirs(sessions, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed, 1u);
  EXPECT_TRUE(fs::is_symlink(sessions / (std::string(kDeadPid) + "__1")));
  EXPECT_EQ(dorv::test::slurp(outside.path() / "work.txt"), "precious");
}

TEST_F(SessionsFixture, AFolderSwappedForALinkDuringTheSweepLeavesTheOutsideAlone) {
  TempDir outside{"dorv-outside"};
  dorv::test::write_file(outside.path() / "work.txt", "precious");
  auto d = session_dir(sessions, std::string(kDeadPid) + "__7", kNow - 99 * 24 * kHour);
  // The callback receives the folder's path in the middle of the sweep and puts a link to the
  // outside folder in its place, so a removal that followed the path would destroy work.txt.
  auto r = sweep_session_state_dirs(sessions, kNow, [&](const fs::path& p) {
    fs::remove_all(p);
    fs::create_directory_symlink(outside.path(), p);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(dorv::test::slurp(outside.path() / "work.txt"), "precious");
  // The audit line names the folder even though it was swapped. The removal count is not checked.
  EXPECT_NE(dorv::test::slurp(audit).find(d.string()), std::string::npos);
}

TEST_F(SessionsFixture, MissingFolderIsZerosAndUnwritableAuditKeepsTheFolder) {
  auto r = sweep_session_state_dirs(tmp.path() / "nope", kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed + r->kept_live + r->kept_notable + r->skipped, 0u);

  auto d = session_dir(sessions, std::string(kDeadPid) + "__1", kNow - 99 * 24 * kHour);
  // A plain file where a parent folder should be: nothing can be created below it, so the audit
  // line cannot be written. The folder must then stay and be counted as skipped.
  dorv::test::write_file(tmp.path() / "blocker", "x");
  ScopedEnv bad{"DORV_DAEMON_STATE_DIR", (tmp.path() / "blocker" / "state").string()};
  r = sweep_session_state_dirs(sessions, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed, 0u);
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_TRUE(fs::exists(d));
}

TEST(LastRunStamp, ParsingAndDueness) {
  TempDir tmp;
  // The `deep` folder does not exist yet; writing the stamp has to create it.
  fs::path stamp = tmp.path() / "deep" / "x.last";
  EXPECT_TRUE(stamp_due(stamp, kNow, 21600)) << "missing";
  ASSERT_TRUE(write_last_run_stamp(stamp, kNow));
  EXPECT_EQ(dorv::test::slurp(stamp), std::to_string(kNow));
  // With a 21600-second interval a run is due at exactly that age, not one second earlier.
  EXPECT_FALSE(stamp_due(stamp, kNow + 21599, 21600));
  EXPECT_TRUE(stamp_due(stamp, kNow + 21600, 21600));
  // Treating a future stamp as due means a clock that was set back cannot hold sweeps off for
  // long.
  EXPECT_TRUE(stamp_due(stamp, kNow - 1, 21600)) << "a stamp in the future";
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"+1700000000", 1700000000}, {"1700000000\n", 1700000000}, {"-1", std::nullopt},
               {"1e9", std::nullopt},       {"", std::nullopt},           {"+", std::nullopt}};
  for (const auto& c : cases) {
    dorv::test::write_file(stamp, c.text);
    EXPECT_EQ(read_last_run_stamp(stamp), c.value) << c.text;
  }
  // A negative time is refused on writing, just as "-1" is refused on reading.
  EXPECT_FALSE(write_last_run_stamp(stamp, -5));
}

TEST(SweepSettings, CpuCapAndWarnLevel) {
  // Zero, negative, infinite and unreadable values all fall back to the default of 60.
  for (const char* bad : {"0", "-5", "inf", "abc", "", "nan"})
    EXPECT_EQ(sweep_max_cpu_pct(bad), 60.0f) << bad;
  EXPECT_EQ(sweep_max_cpu_pct(std::nullopt), 60.0f);
  EXPECT_EQ(sweep_max_cpu_pct(" 75 "), 75.0f);
  // The setting is in GiB: 0.5 × 1073741824 = 536870912. The fallback below is 10 GiB, and a value
  // too large for 64 bits is clamped to the maximum.
  EXPECT_EQ(warn_free_bytes("0.5"), 536870912u);
  for (const char* bad : {"-1", "NaN", "ten", ""}) EXPECT_EQ(warn_free_bytes(bad), 10737418240u);
  EXPECT_EQ(warn_free_bytes("1e30"), std::numeric_limits<std::uint64_t>::max());
  // Negative zero equals zero, so it is taken as 0 and does not fall back as -1 does.
  EXPECT_EQ(warn_free_bytes("-0"), 0u);
}

TEST(FreeSpace, NearestExistingAncestorIsMeasured) {
  TempDir tmp;
  auto a = free_space_for_path(tmp.path());
  // Neither of the last two folders exists, so the probe has to climb to the temp folder. The two
  // figures are not compared, since free space can change between the calls.
  auto b = free_space_for_path(tmp.path() / "not" / "there");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_GT(*a, 0u);
}

TEST(GcTicker, ATickWhileASweepRunsStartsNoSecondOne) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // The sweep blocks until `release` is set, which keeps it running while the second tick arrives.
  // The one-hour interval keeps timed ticks out of the counts.
  GcTicker t(1h, [&](std::uint64_t) {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  t.tick_now();
  ASSERT_TRUE(dorv::test::eventually([&] { return runs == 1; }));
  t.tick_now();
  ASSERT_TRUE(dorv::test::eventually([&] { return t.sweeps_refused() == 1; }));
  release = true;
  // Without this wait the third tick could meet the old sweep still finishing and be refused as
  // well.
  ASSERT_TRUE(dorv::test::eventually([&] { return !t.sweep_running(); }));
  t.tick_now();
  ASSERT_TRUE(dorv::test::eventually([&] { return runs == 2; }));
  EXPECT_EQ(t.sweeps_started(), 2u);
}

// The tick and its sweep each hold a job guard while they work, so the daemon stays busy until
// the sweep has finished and cleared its running flag.
TEST(GcTicker, TheTickAndItsSweepHoldAJobGuard) {
  std::atomic<int> held{0}, taken{0};
  // -1 tells a callback that never ran from one that ran with no guard held.
  std::atomic<int> held_in_sweep{-1}, held_in_steps{-1};
  // `held` counts the guards alive now, as the deleter lowers it when the last copy goes; `taken`
  // counts every guard handed out.
  auto begin_job = [&]() -> std::shared_ptr<void> {
    ++taken;
    ++held;
    return std::shared_ptr<void>(new int(0), [&](void* p) {
      delete static_cast<int*>(p);
      --held;
    });
  };
  {
    GcTicker t(
        1h, [&](std::uint64_t) { held_in_sweep = held.load(); },
        [&] { held_in_steps = held.load(); }, begin_job);
    t.tick_now();
    ASSERT_TRUE(
        dorv::test::eventually([&] { return t.sweeps_started() == 1 && !t.sweep_running(); }));
    // Checked while the ticker still exists, so the guards must be released by finished work and
    // not by the ticker's destructor.
    ASSERT_TRUE(dorv::test::eventually([&] { return held == 0; }));
  }
  // The steps run under the tick's guard alone, before the sweep takes the second one.
  EXPECT_EQ(held_in_steps, 1);
  EXPECT_GE(held_in_sweep, 1);  // the sweep's own guard, the tick's too while it still runs
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(held, 0);
}

TEST(GcTicker, TheIntervalTicksOnItsOwn) {
  std::atomic<int> runs{0};
  GcTicker t(20ms, [&](std::uint64_t) { ++runs; });
  // Waits for two runs, so a single tick at the start would not be enough.
  EXPECT_TRUE(dorv::test::eventually([&] { return runs >= 2; }));
}

TEST(GcTickDaemon, ATestModeDaemonTickSweepsStaleSessionState) {
  dorv::test::LiveDaemon d;
  fs::path sessions = d.home() / ".dorv" / "state" / "sessions";
  // The daemon reads the clock itself, so the fixed `kNow` would give wrong ages here.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto stale = session_dir(sessions, std::string(kDeadPid) + "__1", now - 99 * 24 * kHour);
  auto young = session_dir(sessions, std::string(kDeadPid) + "__2", now - kHour);
  // Resolved now, because `canonical` fails once the folder has been swept.
  const fs::path shown = fs::canonical(stale);
  // An expired safe-remove trash folder that no registry row tracks goes with the tick too.
  fs::path expired = d.home() / ".dorv" / "trash" / "old";
  dorv::test::write_file(expired / "item", "x");
  // Receipts hold milliseconds; this one dates the removal eight days back.
  const auto ms = static_cast<std::uint64_t>(now - 8 * 24 * kHour) * 1000;
  ASSERT_TRUE(dorv::rm_tool::write_trash_receipt(
      expired, {"/src/item", (expired / "item").string(), "file", ms, std::nullopt, false, false}));
  // A one-second tick and a CPU limit of 1000 percent let the sweep start soon even on a busy
  // machine.
  auto r = dorv::test::run_shell("env DORV_GC_TICK_SECS=1 DORV_GC_SWEEP_MAX_CPU_PCT=1000 " +
                                 d.env() + DORV_EXE " daemon restart");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(dorv::test::eventually([&] { return !fs::exists(stale); }, 20s));
  // Looked at only after the stale folder has gone, so a sweep has already passed this one by.
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(dorv::test::eventually([&] { return !fs::exists(expired); }));
  EXPECT_NE(dorv::test::slurp(d.state() / "gc-audit.jsonl").find(shown.string()),
            std::string::npos);
  // Polled because the removal can be visible before the stamp is written.
  EXPECT_TRUE(dorv::test::eventually(
      [&] { return fs::exists(d.home() / ".dorv" / "state" / "session-state-sweep.last"); }));
  // The daily uv cache sweep runs from the tick and stamps its run.
  EXPECT_TRUE(dorv::test::eventually(
      [&] { return fs::exists(d.home() / ".dorv" / "state" / "uv-cache-sweep.last"); }));
}

}  // namespace
