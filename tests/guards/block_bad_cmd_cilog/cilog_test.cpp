/*
 * Covers the guard that limits how many CI runs a session may read raw logs from. A command is
 * first classified into repository, run and job, then the run is recorded in a state file for the
 * session, and the number of distinct runs decides between allowing, advising and refusing. The
 * counts build up from call to call, so the order inside each test matters. Tests that call
 * record_ci_log_fetch directly pass their own time and limit and need no environment variable.
 */
#include "guards/block_bad_cmd_cilog/cilog.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_cilog {
namespace {

using test::GuardSession;
const std::optional<std::string> kSession = std::string("s-1");

// Takes no state folder, yet its records show up in the GuardSession's files, so a test must
// create that object before the first call.
Outcome call(std::string_view cmd, std::string_view tool = "Bash",
             const std::optional<std::string>& session = kSession) {
  auto in = GuardSession::bash(cmd);
  return check_ci_log_fetch(tool, &in, session);
}

TEST(CiLogGuard, ClassifiesRawLogReads) {
  struct Case {
    std::string_view cmd;
    // nullopt means that the command is no raw log read; an empty CiLogFetch means that it is one,
    // but names no repository, run or job.
    std::optional<CiLogFetch> want;
  };
  // Sending standard output to a file takes the log off the screen and is not counted, while
  // `2>&1` leaves it there. Options may stand before the run id: `--job=4 77` gives job 4 and run
  // 77.
  const Case cases[] = {
      {"gh run view 123 --log > run.log", std::nullopt},
      {"gh run view 123 --log 1>out.txt", std::nullopt},
      {"gh run view 123 --log 2>&1", CiLogFetch{std::nullopt, "123", std::nullopt}},
      {"gh run view --log", CiLogFetch{}},
      {"gh run view 123 --log-failed -R o/r --job 9", CiLogFetch{"o/r", "123", "9"}},
      {"gh run view --repo=o/r --job=4 77 --log", CiLogFetch{"o/r", "77", "4"}},
      {"gh api repos/o/r/actions/runs/55/logs", CiLogFetch{"o/r", "55", std::nullopt}},
      {"gh api /repos/o/r/actions/runs/55/logs", std::nullopt},
      {"gh api repos/o/r/actions/jobs/7/logs", std::nullopt},
      {"/usr/bin/gh run view 5 --log", CiLogFetch{std::nullopt, "5", std::nullopt}},
      {"gh.exe run view 5 --log", std::nullopt},
      {"gh run view 5", std::nullopt},
      {"gh run list --log", std::nullopt},
      {"cd x && gh run view 8 --log", CiLogFetch{std::nullopt, "8", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ci_log_fetch(c.cmd), c.want) << c.cmd;
}

TEST(CiLogGuard, DefaultLimitPassesAdvisesThenRefusesOncePerRun) {
  GuardSession s;
  // With the default limit of 2, run 1 passes, run 2 reaches the limit and is advised, and run 3
  // exceeds it and is refused.
  EXPECT_TRUE(std::holds_alternative<Allow>(call("gh run view 1 --log")));
  auto second = call("gh run view 2 --log");
  ASSERT_TRUE(std::holds_alternative<Advise>(second));
  EXPECT_EQ(std::get<Advise>(second).text,
            advisory_message(CiLogFetch{std::nullopt, "2", std::nullopt}, 2, 2));
  EXPECT_NE(std::get<Advise>(second).text.find("asks once before it runs."), std::string::npos);
  auto third = call("gh run view 3 --log -R o/r");
  ASSERT_TRUE(std::holds_alternative<Refuse>(third));
  const std::string& t = std::get<Refuse>(third).text;
  EXPECT_EQ(t.rfind("[dorv ci-log] o/r run 3 has had 3 raw log reads this session (limit 2).", 0),
            0u);
  EXPECT_NE(t.find("--repo o/r --run 3 --job <job-id>\nJob id: `gh run view 3 -R o/r --json"),
            std::string::npos);
  // The refused run is recorded: the same read now passes; repeats of older runs pass too.
  EXPECT_TRUE(std::holds_alternative<Allow>(call("gh run view 3 --log -R o/r")));
  EXPECT_TRUE(std::holds_alternative<Allow>(call("gh run view 1 --log")));
  // Escape word, other tools and calls without a session are never examined.
  EXPECT_TRUE(std::holds_alternative<Allow>(call("DORV_ALLOW_CI_LOG=1 gh run view 9 --log")));
  // The escape word must match whole; with a letter in front the line is examined, and run 10 is a
  // new run beyond the limit.
  EXPECT_TRUE(std::holds_alternative<Refuse>(call("XDORV_ALLOW_CI_LOG=1 gh run view 10 --log")));
  EXPECT_TRUE(std::holds_alternative<Allow>(call("gh run view 11 --log", "PowerShell")));
  EXPECT_TRUE(std::holds_alternative<Allow>(call("gh run view 11 --log", "exec_command")));
  EXPECT_TRUE(std::holds_alternative<Allow>(call("gh run view 11 --log", "Bash", std::nullopt)));
  // All the recorded calls share session `s-1`, so they end up in one file.
  EXPECT_EQ(s.files_in("ci-log-guard"), 1u);
}

TEST(CiLogGuard, LimitVariable) {
  GuardSession s;
  {
    // A limit of 0 switches the guard off before anything is recorded: four different runs pass
    // and no file appears.
    test::ScopedEnv off("DORV_CI_LOG_LIMIT", "0");
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(
          std::holds_alternative<Allow>(call("gh run view " + std::to_string(i) + " --log")));
    EXPECT_EQ(s.files_in("ci-log-guard"), 0u);
  }
  {
    // With a limit of 1 the first run passes without advice and the second is refused. Sessions
    // `a` and `b` keep separate counts, so the next block starts from zero.
    test::ScopedEnv one("DORV_CI_LOG_LIMIT", "1");
    EXPECT_TRUE(std::holds_alternative<Allow>(call("gh run view 1 --log", "Bash", "a")));
    EXPECT_TRUE(std::holds_alternative<Refuse>(call("gh run view 2 --log", "Bash", "a")));
  }
  {
    // A value that is no number falls back to the default of 2, so the second run is advised, not
    // refused.
    test::ScopedEnv bad("DORV_CI_LOG_LIMIT", "abc");
    EXPECT_TRUE(std::holds_alternative<Allow>(call("gh run view 1 --log", "Bash", "b")));
    EXPECT_TRUE(std::holds_alternative<Advise>(call("gh run view 2 --log", "Bash", "b")));
  }
  std::vector<int> kinds;
  // With a limit of 4, runs 1 and 2 pass, 3 and 4 are advised and 5 is refused. The cast ties the
  // expected 0, 1 and 2 to the order of the enumerators.
  for (std::uint32_t i = 1; i <= 5; ++i)
    kinds.push_back(static_cast<int>(
        record_ci_log_fetch(s.state(), "c", CiLogFetch{std::nullopt, std::to_string(i), {}}, 100, 4)
            .kind));
  EXPECT_EQ(kinds, (std::vector<int>{0, 0, 1, 1, 2}));
}

TEST(CiLogGuard, WindowCapAndDamagedState) {
  GuardSession s;
  const CiLogFetch none{};
  // The key of a read without repo or run is "-", NUL, "-": a second such read passes.
  EXPECT_EQ(record_ci_log_fetch(s.state(), "w", none, 1000, 2).count, 1u);
  EXPECT_EQ(record_ci_log_fetch(s.state(), "w", none, 1001, 2).kind, Kind::allow);
  // More than an hour later a new run starts a fresh window.
  EXPECT_EQ(record_ci_log_fetch(s.state(), "w", CiLogFetch{{}, "7", {}}, 1001 + 3600, 2).count, 2u);
  // The read at 4601 came exactly 3600 after the one at 1001 and still counted as the second. This
  // one, at 8203, comes 3602 after it, so the count restarts at 1.
  EXPECT_EQ(record_ci_log_fetch(s.state(), "w", CiLogFetch{{}, "8", {}}, 1001 + 7202, 2).count, 1u);
  // Never more than 24 runs are kept, so a limit of 25 never refuses.
  for (int i = 0; i < 40; ++i) {
    // The times run from 5000 to 5039, well within one window, so only the cap can hold the count
    // down.
    auto r = record_ci_log_fetch(s.state(), "cap", CiLogFetch{{}, std::to_string(i), {}},
                                 5000 + static_cast<std::uint64_t>(i), 25);
    EXPECT_NE(r.kind, Kind::refuse);
    EXPECT_LE(r.count, 25u);
  }
  // A damaged file counts as empty and is replaced whole.
  const auto file = state_file(s.state(), "torn");
  std::filesystem::create_directories(file.parent_path());
  // The text breaks off inside a key, so it cannot be parsed as JSON.
  std::ofstream(file) << "{\"runs\":{\"-\\u0000";
  EXPECT_EQ(record_ci_log_fetch(s.state(), "torn", CiLogFetch{{}, "1", {}}, 9000, 2).count, 1u);
  // A count of 2 shows that the call before left a file that can be read again.
  EXPECT_EQ(record_ci_log_fetch(s.state(), "torn", CiLogFetch{{}, "2", {}}, 9001, 2).count, 2u);
  // An unwritable state folder lets the call through.
  std::filesystem::remove_all(s.state() / "ci-log-guard");
  // A plain file under the folder's name makes every write below it fail, whatever rights the user
  // running the test has.
  std::ofstream(s.state() / "ci-log-guard") << "x";
  EXPECT_EQ(record_ci_log_fetch(s.state(), "z", CiLogFetch{{}, "1", {}}, 1, 0).kind, Kind::allow);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_cilog
