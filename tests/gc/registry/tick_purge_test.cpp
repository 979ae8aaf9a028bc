// The purges each GC tick asks of the registry worker, and their lines.
#include "gc/gc/registry/tick_purge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(TickPurge, OneLinePerReplyAndBothKindsAsked) {
  namespace reg = dorv::gc::registry;
  using dorv::gc::registry::report_tick_purge;
  EXPECT_EQ(report_tick_purge("worktree", reg::reply::PurgeStarted{0, 0}),
            "gc tick worktree: dispatched 0, skipped 0");
  EXPECT_EQ(report_tick_purge("extern-repo", reg::reply::Error{"locked"}),
            "gc tick extern-repo: error: locked");
  EXPECT_EQ(report_tick_purge("worktree", reg::reply::PurgeOk{1, 2})
                .rfind("gc tick worktree: error: unexpected gc reply: ", 0),
            0u);
  std::vector<reg::op::Purge> asked;
  std::vector<std::string> lines;
  dorv::gc::registry::run_tick_purges(
      [&](reg::GcOp op) -> reg::GcReply {
        asked.push_back(std::get<reg::op::Purge>(op));
        return reg::reply::PurgeStarted{2, 1};
      },
      [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (reg::op::Purge{"48h", "worktree", false}));
  EXPECT_EQ(asked[1], (reg::op::Purge{std::nullopt, "extern-repo", false}));
  EXPECT_EQ(lines, (std::vector<std::string>{"gc tick worktree: dispatched 2, skipped 1",
                                             "gc tick extern-repo: dispatched 2, skipped 1"}));
}

TEST(TickDiskCheck, EachRootSampledOnceAndWarnedBelowTheLevel) {
  namespace reg = dorv::gc::registry;
  using dorv::gc::registry::run_disk_check;
  const auto row = [](std::string path, std::optional<std::string> repo, std::int64_t at) {
    reg::ListRow r;
    r.path = std::move(path);
    r.repo_root = std::move(repo);
    r.created_unix = at;
    return r;
  };
  std::vector<reg::ListRow> rows{
      row("/w/a", std::string("/repo"), 1), row("/w/b", std::string(" /repo "), 3),
      row("/w/blank", std::string("   "), 2), row("/gone", std::nullopt, 0)};
  std::vector<std::string> sampled, lines;
  run_disk_check(
      rows, 1073741824ull,
      [&](const std::filesystem::path& p) -> common::Result<std::uint64_t, std::string> {
        sampled.push_back(p.string());
        if (p == "/gone") return std::unexpected(std::string("no disk"));
        return p == "/repo" ? 536870912ull : 1073741824ull;  // exactly the level is not below
      },
      [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(sampled, (std::vector<std::string>{"/repo", "/w/blank", "/gone"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "gc tick disk: /repo has 0.50 GB free, below warn threshold 1.00 GB",
                       "gc tick disk: failed to sample free space for /gone: no disk"}));
  lines.clear();
  run_disk_check(std::unexpected(std::string("locked")), 1, {},
                 [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines,
            (std::vector<std::string>{"gc tick disk: failed to list tracked roots: locked"}));
}
