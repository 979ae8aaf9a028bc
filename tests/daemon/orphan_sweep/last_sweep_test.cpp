// The last orphan sweep as `daemon orphan-status` reads it: broken files are said, not swallowed.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/orphan_sweep/orphan_sweep.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using dorv::daemon::orphan_sweep::read_last_sweep;

void put(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(LastOrphanSweep, StampFileFirstThenNewestEvent) {
  dorv::test::TempDir dir;
  auto none = read_last_sweep(dir.path());
  EXPECT_FALSE(none.last);
  EXPECT_TRUE(none.problems.empty());

  put(dir.path() / "daemon-events.jsonl",
      "{\"op\":\"orphan_sweep_finished\",\"ts_ms\":20,\"found\":2,\"reaped\":1}\n"
      "{\"op\":\"other\",\"ts_ms\":99}\n");
  put(dir.path() / "daemon-events.jsonl.1",
      "{\"op\":\"orphan_sweep_finished\",\"ts_ms\":10,\"found\":5,\"reaped\":5}\n");
  auto from_events = read_last_sweep(dir.path());
  ASSERT_TRUE(from_events.last);
  EXPECT_EQ(from_events.last->ts_ms, 20u);
  EXPECT_EQ(from_events.last->found, 2u);
  EXPECT_EQ(from_events.last->reaped, 1u);
  EXPECT_TRUE(from_events.problems.empty());

  put(dir.path() / "orphan-sweep.last", R"({"ts_ms":30,"found":3,"reaped":0})");
  auto stamped = read_last_sweep(dir.path());
  ASSERT_TRUE(stamped.last);
  EXPECT_EQ(stamped.last->ts_ms, 30u);
  EXPECT_EQ(stamped.last->found, 3u);
  EXPECT_TRUE(stamped.problems.empty());
}

TEST(LastOrphanSweep, BrokenFilesAreReportedAndTheRestIsUsed) {
  dorv::test::TempDir dir;
  put(dir.path() / "orphan-sweep.last", R"({"ts_ms":30,"fou)");
  put(dir.path() / "daemon-events.jsonl",
      "{\"op\":\"orphan_sweep_finished\",\"ts_ms\":20,\"found\":2,\"reaped\":1}\n"
      "not json\n"
      "\n"
      "{\"op\":\"orphan_sweep_fin");  // a line torn by a crash
  auto r = read_last_sweep(dir.path());
  ASSERT_TRUE(r.last);
  EXPECT_EQ(r.last->ts_ms, 20u);
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_EQ(r.problems[0], (dir.path() / "orphan-sweep.last").string() +
                               ": EOF while parsing a string at line 1 column 16");
  EXPECT_EQ(r.problems[1], (dir.path() / "daemon-events.jsonl").string() +
                               ": 2 unreadable lines skipped (line 2: expected ident at line 1 "
                               "column 2)");

  put(dir.path() / "orphan-sweep.last", R"({"found":3})");
  auto unstamped = read_last_sweep(dir.path());
  ASSERT_FALSE(unstamped.problems.empty());
  EXPECT_EQ(unstamped.problems[0],
            (dir.path() / "orphan-sweep.last").string() + ": no sweep stamp `ts_ms`");
}
