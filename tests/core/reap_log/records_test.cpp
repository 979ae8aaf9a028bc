#include <gtest/gtest.h>

#include "core/orphan_reaper/descends.hpp"
#include "core/process_scan/marks.hpp"
#include "core/reap_log/records.hpp"

using namespace dorv::reap_log;

TEST(ReapCounters, MergeAndSummary) {
  ReapCounters a, b;
  a.peak_batch = 7;
  a.ticks = 3;
  b.peak_batch = 5;
  b.ticks = 2;
  a.merge(b);
  EXPECT_EQ(a.peak_batch, 7u);
  EXPECT_EQ(a.ticks, 5u);

  EXPECT_FALSE(summary_lines(ReapCounters{}, std::filesystem::path("/x/reap.jsonl")));
  ReapCounters c;
  c.tracked = 4;
  c.shell_exits_observed = 3;
  c.finalized = 2;
  c.abandoned = 2;
  c.reaped_runtime = 1;
  c.reaped_at_exit = 2;
  c.spared = 5;
  c.metadata_misses = 1;
  auto lines = summary_lines(c, std::filesystem::path("/s/reap.jsonl"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "reaper: 4 tracked | 3 shell exits | 2 finalized, 2 abandoned, 0 "
                        "still pending",
                        "reaper: 3 reaped (1 runtime + 2 at exit) | 5 spared",
                        "reaper: 1 process(es) exited before their metadata resolved "
                        "(spared; see reaper log)",
                        "reaper log: /s/reap.jsonl"}));
}

TEST(ReaperSelections, PendingShellsIdentitiesAndSpareAncestry) {
  EXPECT_TRUE(is_shell_image("C:\\Windows\\System32\\CMD.EXE"));
  EXPECT_TRUE(is_shell_image("C:/tools/Git-Bash.exe"));
  EXPECT_FALSE(is_shell_image("cmd"));
  EXPECT_FALSE(is_shell_image("wt.exe"));
  EXPECT_FALSE(is_shell_image("cmd.exe.old"));

  auto row = [](std::uint32_t pid, std::string image, bool running, std::uint64_t start) {
    ReaperProcessRow r;
    r.pid = pid;
    r.image = std::move(image);
    r.running = running;
    r.start_time = start;
    return std::pair{pid, r};
  };
  ProcessTable t{row(1, "bash.exe", false, 10), row(2, "bash.exe", true, 20),
                 row(3, "node.exe", false, 30), row(4, "pwsh.exe", false, 40)};
  EXPECT_EQ(pending_shell_exit_pids(t, {}), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(pending_shell_exit_pids(t, {{1, 10}, {4, 41}}), (std::vector<std::uint32_t>{4}))
      << "a reused id with another start time is not hidden";
  EXPECT_EQ(table_identities(t, t).size(), 4u);
  EXPECT_TRUE(table_identities({}, {}).empty());

  std::map<std::uint32_t, std::string> spare{{10, "spared"}};
  std::map<std::uint32_t, std::uint32_t> parents{{11, 10}, {12, 11}, {20, 21}, {21, 20}};
  EXPECT_FALSE(dorv::orphan_reaper::descends_from_spared(10, spare, parents));
  EXPECT_TRUE(dorv::orphan_reaper::descends_from_spared(11, spare, parents));
  EXPECT_TRUE(dorv::orphan_reaper::descends_from_spared(12, spare, parents));
  EXPECT_FALSE(dorv::orphan_reaper::descends_from_spared(20, spare, parents)) << "a loop";
  EXPECT_FALSE(dorv::orphan_reaper::descends_from_spared(99, spare, parents));

  std::set<std::uint32_t> into;
  dorv::process_scan::collect_marked_pids({{1, 1}, {2, 2}, {3, 3}},
                                          {{{1, 1}, true}, {{2, 2}, false}}, into);
  EXPECT_EQ(into, (std::set<std::uint32_t>{1}));
}
