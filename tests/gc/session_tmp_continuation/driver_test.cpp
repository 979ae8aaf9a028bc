/*
 * Exercises the driver around the sweep and the helpers that set up and report on the scratch
 * root. A run is started by an old or absent stamp, by an unfinished work file or by an explicit
 * request, and it takes a lock before doing anything. Progress reaches a sink, and the same
 * progress record is turned into log lines and event fields. The last test covers the opt-out
 * variable, the environment handed to sessions and the stored list of paths owned by someone else.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "gc/session_tmp_continuation/driver.hpp"
#include "gc/session_tmp_continuation/scratch_root.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::gc::session_tmp_continuation;
using dorv::test::ScopedEnv;
using dorv::test::TempHome;

// home comes first because state and root are derived from it. The state variable is cleared so
// that a value in the surrounding environment cannot redirect the state folder.
class Driver : public ::testing::Test {
 protected:
  TempHome home;
  ScopedEnv no_state_dir{"DORV_DAEMON_STATE_DIR", std::nullopt};
  fs::path state = home.dorv() / "state";
  fs::path root = home.dorv() / "tmp";
  int steps = 0;
  // Counts reported steps, which lets a test tell a run that did work from one that was skipped.
  ProgressSink sink = [this](const fs::path& dir, const SweepProgress&) {
    EXPECT_EQ(dir, state);
    ++steps;
  };
  void SetUp() override { fs::create_directories(root); }
  std::uint64_t now_secs() const { return unix_secs(std::chrono::system_clock::now()); }
};

TEST_F(Driver, RunsWhenDueOrUnfinishedAndStampsEachStep) {
  // With no stamp yet the sweep is due, and an empty root is finished in a single step.
  EXPECT_EQ(run_session_tmp_sweep(state, root, SweepMode::when_due, sink), SweepRun::completed);
  EXPECT_EQ(steps, 1);
  ASSERT_TRUE(fs::exists(state / "session-tmp-sweep.last"));
  // A fresh stamp and no work file: nothing runs, no event.
  EXPECT_EQ(run_session_tmp_sweep(state, root, SweepMode::when_due, sink), SweepRun::skipped);
  EXPECT_EQ(steps, 1);
  // Five hours old: still not due; the low-space entry runs regardless.
  dorv::test::write_file(state / "session-tmp-sweep.last", std::to_string(now_secs() - 5 * 3600));
  EXPECT_EQ(run_session_tmp_sweep(state, root, SweepMode::when_due, sink), SweepRun::skipped);
  EXPECT_EQ(run_session_tmp_sweep(state, root, SweepMode::now, sink), SweepRun::completed);
  EXPECT_EQ(steps, 2);
  // An unfinished pass always continues, whatever the stamp says.
  ASSERT_TRUE(
      save_work_state(state / "session-tmp-sweep.work.json", WorkState::fresh(root, now_secs())));
  EXPECT_EQ(run_session_tmp_sweep(state, root, SweepMode::when_due, sink), SweepRun::completed);
  EXPECT_EQ(steps, 3);
  EXPECT_FALSE(fs::exists(state / "session-tmp-sweep.work.json"));
}

TEST_F(Driver, ALockHeldElsewhereSkipsSilently) {
  fs::create_directories(state);
  int fd = ::open((state / "session-tmp-sweep.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so the driver's own open of the same file
  // conflicts with this one even within one process. Asking for a run now does not bypass the
  // lock.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run_session_tmp_sweep(state, root, SweepMode::when_due, sink), SweepRun::skipped);
  EXPECT_EQ(run_session_tmp_sweep(state, root, SweepMode::now, sink), SweepRun::skipped);
  EXPECT_EQ(steps, 0);
  ::close(fd);
}

TEST_F(Driver, ProgressLinesAndEventFields) {
  SweepProgress p;
  EXPECT_TRUE(progress_log_lines(p).empty()) << "nothing removed, failed or pending";
  p.removed_files = 1;
  p.examined = 7;
  auto one = progress_log_lines(p);
  ASSERT_EQ(one.size(), 1u);
  // The count is files plus directories: 1 + 0 takes the singular, and 1 + 1 further down gives "2
  // entries".
  EXPECT_EQ(one[0], "[dorv] session-tmp sweep: examined 7, removed 1 entry, 0 pending, 0 failed");
  p.removed_dirs = 1;
  p.persistent_failure = true;
  p.pending_candidates = 3;
  // 259300 seconds are 72 whole hours; the extra 100 seconds are dropped in the message.
  p.no_progress_secs = 3 * 86400 + 100;
  p.abandoned = 2;
  // 6442450944 bytes are 6 × 1024³, shown as 6.0 GB.
  p.in_use_large_dirs.emplace_back("/t/big", 6442450944ull);
  auto lines = progress_log_lines(p);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "[dorv] session-tmp persistent failure: 3 pending for 72h without progress; last error "
            "at unknown (unknown) — retrying");
  EXPECT_EQ(lines[1],
            "[dorv] session-tmp: gave up on 2 entries after repeated failures (kept, re-checked "
            "next pass); last error at unknown (unknown)");
  EXPECT_EQ(lines[2],
            "[dorv] session-tmp sweep: examined 7, removed 2 entries, 3 pending, 0 failed");
  EXPECT_EQ(lines[3], "[dorv] session-tmp: /t/big holds 6.0 GB and is still in use (not swept)");

  auto fields = progress_event_fields(p);
  // The count and the positions checked below pin the field order; an unset value stays in its
  // slot as null.
  ASSERT_EQ(fields.size(), 25u);
  EXPECT_EQ(fields[0].first, "examined");
  EXPECT_EQ(fields[6].second, nullptr);
  EXPECT_EQ(fields[21].first, "foreign_owned");
  EXPECT_EQ(fields[24].first, "last_error_message");
}

TEST(SessionTmpRoot, OptOutOverridesAndTheForeignOwnedReport) {
  struct Case {
    const char* value;
    // Values are trimmed and compared without regard to case. An unknown word such as "disable"
    // does not switch the feature off, and neither does an empty value.
    bool off;
  } cases[] = {{" OFF ", true}, {"False", true}, {"0", true},        {"no", true},
               {"1", false},    {"yes", false},  {"disable", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(session_tmp_disabled_value(c.value), c.off) << c.value;

  TempHome home;
  {
    ScopedEnv on{"DORV_SESSION_TMP", std::nullopt};
    // Asking for the overrides also creates the folder, so the three variables point to a
    // directory that exists.
    auto env = session_tmp_env_overrides();
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0].first, "TMPDIR");
    EXPECT_EQ(env[1].first, "TMP");
    EXPECT_EQ(env[2].first, "TEMP");
    for (const auto& [k, v] : env) EXPECT_EQ(v, (home.dorv() / "tmp").string());
    EXPECT_TRUE(fs::is_directory(home.dorv() / "tmp"));
  }
  {
    ScopedEnv off{"DORV_SESSION_TMP", "off"};
    EXPECT_TRUE(session_tmp_env_overrides().empty());
  }

  const fs::path dir = home.dorv() / "state";
  // An empty list succeeds without leaving a report file behind.
  ASSERT_TRUE(write_foreign_owned_report(dir, {}));
  EXPECT_FALSE(fs::exists(dir / kForeignOwnedReport));
  ASSERT_TRUE(write_foreign_owned_report(dir, {"/t/a", "/t/it's"}));
  EXPECT_EQ(home.read(dir / kForeignOwnedReport), "[\n  \"/t/a\",\n  \"/t/it's\"\n]");
  auto back = load_foreign_owned_report(dir);
  ASSERT_EQ(back.size(), 2u);
  auto hint = foreign_owned_hint_lines(back);
  // One warning, one chown line for each of the two paths, and the closing command.
  ASSERT_EQ(hint.size(), 4u);
  EXPECT_EQ(hint[0],
            "warning: ~/.dorv/tmp: 2 path(s) owned by another user (likely Docker) cannot be "
            "swept; review and restore ownership, then retry native GC:");
  // Inside single quotes a quote cannot be escaped, so the text closes the quotes, adds an escaped
  // quote and opens them again.
  EXPECT_EQ(hint[2], "  sudo chown -hRP -- \"$(id -u):$(id -g)\" '/t/it'\\''s'");
  EXPECT_EQ(hint[3], "  dorv gc prune tmp");
  // Valid JSON of the wrong shape, an object instead of an array, reads as an empty list.
  home.write(dir / kForeignOwnedReport, R"({"a":1})");
  EXPECT_TRUE(load_foreign_owned_report(dir).empty());
  EXPECT_TRUE(foreign_owned_hint_lines({}).empty());
}

}  // namespace
