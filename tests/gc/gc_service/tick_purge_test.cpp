// The purges each GC tick asks of the registry worker, and their lines.
#include "gc/daemon/gc_service/tick_purge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(TickPurge, OneLinePerReplyAndBothKindsAsked) {
  namespace reg = dorv::gc::registry;
  using dorv::daemon::gc_service::report_tick_purge;
  EXPECT_EQ(report_tick_purge("worktree", reg::reply::PurgeStarted{0, 0}),
            "gc tick worktree: dispatched 0, skipped 0");
  EXPECT_EQ(report_tick_purge("extern-repo", reg::reply::Error{"locked"}),
            "gc tick extern-repo: error: locked");
  // A reply of the wrong kind becomes an error line. rfind with position 0 tests only the start of
  // the text, so the wording of the printed reply stays free.
  EXPECT_EQ(report_tick_purge("worktree", reg::reply::PurgeOk{1, 2})
                .rfind("gc tick worktree: error: unexpected gc reply: ", 0),
            0u);
  std::vector<reg::op::Purge> asked;
  std::vector<std::string> lines;
  dorv::daemon::gc_service::run_tick_purges(
      [&](reg::GcOp op) -> reg::GcReply {
        // std::get throws if the operation is anything but a Purge, so a wrong request fails the
        // test.
        asked.push_back(std::get<reg::op::Purge>(op));
        return reg::reply::PurgeStarted{2, 1};
      },
      [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(asked.size(), 2u);
  // Worktrees are purged with an age of 48h, external repositories with no age given. The order of
  // the requests is also the order of the lines.
  EXPECT_EQ(asked[0], (reg::op::Purge{"48h", "worktree", false}));
  EXPECT_EQ(asked[1], (reg::op::Purge{std::nullopt, "extern-repo", false}));
  EXPECT_EQ(lines, (std::vector<std::string>{"gc tick worktree: dispatched 2, skipped 1",
                                             "gc tick extern-repo: dispatched 2, skipped 1"}));
}
