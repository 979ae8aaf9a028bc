// The purges each GC tick asks of the registry worker, and their lines.
#include "gc/gc/registry/tick_purge.hpp"

#include "gc/daemon/gc_service/maintenance_sweeps.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

TEST(TickPurge, OneLinePerReplyAndBothKindsAsked) {
  namespace reg = dorv::gc::registry;
  using dorv::gc::registry::report_tick_purge;
  EXPECT_EQ(report_tick_purge("worktree", reg::reply::PurgeStarted{0, 0}),
            "gc tick worktree: dispatched 0, skipped 0");
  EXPECT_EQ(report_tick_purge("extern-repo", reg::reply::Error{"locked"}),
            "gc tick extern-repo: error: locked");
  // A tick expects the reply that a purge was started. A finished purge is a valid reply but the
  // wrong one here, so it is reported as an error. Searching backwards from position 0 finds the
  // text only at the very start, which makes this a prefix test.
  EXPECT_EQ(report_tick_purge("worktree", reg::reply::PurgeOk{1, 2})
                .rfind("gc tick worktree: error: unexpected gc reply: ", 0),
            0u);
  std::vector<reg::op::Purge> asked;
  std::vector<std::string> lines;
  dorv::gc::registry::run_tick_purges(
      [&](reg::GcOp op) -> reg::GcReply {
        // Taking the purge out of the variant throws if the tick ever asks for another operation,
        // so the test fails there too.
        asked.push_back(std::get<reg::op::Purge>(op));
        return reg::reply::PurgeStarted{2, 1};
      },
      [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(asked.size(), 2u);
  // Worktrees are asked for with a 48-hour limit and extern repositories with none, in that order,
  // and neither request is a dry run.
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
  // Roots are trimmed before they are compared, so `/repo` and ` /repo ` are one root and sampled
  // once. A blank or absent repository falls back to the row's own path, as for `/w/blank` and
  // `/gone`.
  std::vector<reg::ListRow> rows{
      row("/w/a", std::string("/repo"), 1), row("/w/b", std::string(" /repo "), 3),
      row("/w/blank", std::string("   "), 2), row("/gone", std::nullopt, 0)};
  std::vector<std::string> sampled, lines;
  // The warning level is 1 GiB and the auto-purge level one byte more, so a root with exactly 1
  // GiB free falls between the two: no warning, but low enough to purge.
  auto low = run_disk_check(
      rows, 1073741824ull, 1073741825ull,
      [&](const std::filesystem::path& p) -> common::Result<std::uint64_t, std::string> {
        sampled.push_back(p.string());
        if (p == "/gone") return std::unexpected(std::string("no disk"));
        return p == "/repo" ? 536870912ull : 1073741824ull;  // exactly the level is not below
      },
      [&](std::string_view l) { lines.emplace_back(l); });
  // Three samples for four rows, in the order in which the roots first appear.
  EXPECT_EQ(sampled, (std::vector<std::string>{"/repo", "/w/blank", "/gone"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "gc tick disk: /repo has 0.50 GB free, below warn threshold 1.00 GB",
                       "gc tick disk: failed to sample free space for /gone: no disk"}));
  // The auto-purge level is independent of the warning level; both comparisons are strict.
  EXPECT_EQ(low, (std::vector<std::string>{"/repo", "/w/blank"}));
  lines.clear();
  // The listing has failed, so there are no roots to sample. The sampler is passed empty, and the
  // one expected line is the listing error.
  run_disk_check(std::unexpected(std::string("locked")), 1, std::nullopt, {},
                 [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines,
            (std::vector<std::string>{"gc tick disk: failed to list tracked roots: locked"}));
}

namespace dorv::gc::registry {
namespace {

TEST(TickAutoPurge, SettingsReadTheirVariablesLikeTheOtherLevels) {
  namespace svc = dorv::daemon::gc_service;
  // The setting is in hours and the result in seconds: unset gives 24 hours, 86400 seconds, and `
  // +2 ` gives 2 * 3600 = 7200. Zero is a real value and means no minimum age, while negative,
  // fractional or doubly signed text falls back to the default.
  EXPECT_EQ(min_age_secs(std::nullopt), 86400u);
  EXPECT_EQ(min_age_secs(" +2 "), 7200u);
  EXPECT_EQ(min_age_secs("0"), 0u);
  EXPECT_EQ(min_age_secs("-1"), 86400u);
  EXPECT_EQ(min_age_secs("1.5"), 86400u);
  EXPECT_EQ(min_age_secs("++1"), 86400u);
  // The largest 64-bit hour count would overflow when multiplied by 3600. It stays at the maximum,
  // since a wrapped result could be a short age and let young folders be purged.
  EXPECT_EQ(min_age_secs("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // The second argument is the fallback in bytes. Half a GiB is 536870912 bytes, `-0` counts as a
  // valid zero, `nan` gives the fallback 7, and a value too large for the type stops at its
  // maximum.
  EXPECT_EQ(svc::gib_level_bytes("0.5", 1), 536870912u);
  EXPECT_EQ(svc::gib_level_bytes("-0", 1), 0u);
  EXPECT_EQ(svc::gib_level_bytes("nan", 7), 7u);
  EXPECT_EQ(svc::gib_level_bytes("1e30", 7), std::numeric_limits<std::uint64_t>::max());
  // The default is true here, so a false result proves the word was recognised, whatever its case
  // or surrounding blanks. Empty and unknown text leave the default in force.
  for (auto [text, want] : std::vector<std::pair<const char*, bool>>{{"off", false},
                                                                     {" NO ", false},
                                                                     {"0", false},
                                                                     {"maybe", true},
                                                                     {"", true},
                                                                     {"On", true}})
    EXPECT_EQ(svc::env_flag(std::string(text), true), want) << text;
  EXPECT_FALSE(svc::env_flag(std::nullopt, false));
  // The cutoff is now minus the minimum age, 100 - 30 = 70. Near the lowest time it stops there
  // instead of wrapping to a far future cutoff that would make each row look old.
  EXPECT_EQ(auto_purge_cutoff(100, 30), 70);
  EXPECT_EQ(auto_purge_cutoff(std::numeric_limits<std::int64_t>::min() + 5, 30),
            std::numeric_limits<std::int64_t>::min());
  // An age beyond the signed range is first limited to the signed maximum, then subtracted.
  EXPECT_EQ(auto_purge_cutoff(100, std::numeric_limits<std::uint64_t>::max()),
            100 - std::numeric_limits<std::int64_t>::max());
  // The age is shown in whole hours, rounded down: 86399 + 3600 is 89999 seconds, one short of 25
  // hours, so the line says 24h.
  EXPECT_EQ(report_auto_purge(2, 86399 + 3600, reply::PurgeStarted{1, 3}),
            "gc tick disk: auto-purge checked 2 low root(s), min age 24h, dispatched 1, skipped 3");
  EXPECT_EQ(report_auto_purge(1, 0, reply::Error{"locked"}),
            "gc tick disk: auto-purge error: locked");
}

// Only folders this program created under a low root are taken; a name match alone is not
// enough, and neither is a folder made again in the same place since.
TEST(TickAutoPurge, CandidatesAreOldSourceTreesOfTheLedgerUnderALowRoot) {
  test::TempDir dir;
  auto made = dir.path() / "app-wt-1";
  auto foreign = dir.path() / "app-wt-2";
  auto remade = dir.path() / "app-wt-3";
  for (const auto& p : {made, foreign, remade}) std::filesystem::create_directories(p);
  struct stat st {};
  // Device and inode together identify the folder now at this path. They go into the ledger row
  // for `made`, so the row describes the folder on disk.
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  auto ledger_row = [](const std::filesystem::path& p, std::optional<std::uint64_t> dev,
                       std::optional<std::uint64_t> ino) {
    CreatedEntry c;
    c.session_id = "s1";
    c.path = p.string();
    c.kind = CreatedEntryKind::dir;
    c.dev = dev;
    c.ino = ino;
    return c;
  };
  // `made` has its true identity, `remade` has device 1 and inode 1, standing for a folder that
  // was later replaced, and `foreign` has no row at all. The trash row carries no identity.
  std::vector<CreatedEntry> ledger{ledger_row(made, static_cast<std::uint64_t>(st.st_dev),
                                              static_cast<std::uint64_t>(st.st_ino)),
                                   ledger_row(remade, 1, 1),
                                   ledger_row(dir.path() / "trash-x", std::nullopt, std::nullopt)};
  auto entry = [](std::string kind, const std::filesystem::path& p, std::optional<std::string> repo,
                  std::int64_t at) {
    TrackedEntry e;
    e.kind = std::move(kind);
    e.path = p.string();
    e.repo_root = std::move(repo);
    e.created_unix = at;
    return e;
  };
  const std::vector<std::string> low{dir.path().string()};
  const std::string repo = (dir.path() / "app").string();
  // Each check below changes one thing from this accepted case: a sibling clone created at 10,
  // before the cutoff 100, under a low root and with a matching ledger row.
  EXPECT_TRUE(auto_purge_candidate(entry("sibling-clone", made, repo, 10), low, 100, ledger));
  // A blank repository does not rule the row out, as its own path is still under the low root.
  EXPECT_TRUE(auto_purge_candidate(entry("worktree", made, "  ", 10), low, 100, ledger));
  EXPECT_FALSE(auto_purge_candidate(entry("sibling-clone", foreign, repo, 10), low, 100, ledger));
  EXPECT_FALSE(auto_purge_candidate(entry("sibling-clone", remade, repo, 10), low, 100, ledger));
  // Created exactly at the cutoff, which is not old enough: the comparison is strict.
  EXPECT_FALSE(auto_purge_candidate(entry("sibling-clone", made, repo, 100), low, 100, ledger));
  // Extern repositories are refused by kind, even with a path and ledger row that pass for the
  // other kinds.
  EXPECT_FALSE(auto_purge_candidate(entry("extern-repo", made, repo, 10), low, 100, ledger));
  EXPECT_FALSE(
      auto_purge_candidate(entry("trash", dir.path() / "trash-x", {}, 10), low, 100, ledger));
  // `/elsewhere` and `/elsewhere-not` share their first letters, but neither contains the other,
  // and the folder's own path is not under the low root either.
  EXPECT_FALSE(auto_purge_candidate(entry("sibling-clone", made, "/elsewhere", 10),
                                    {"/elsewhere-not"}, 100, ledger));
  // The repository root decides too: a row whose repository is on the low volume counts.
  EXPECT_TRUE(
      auto_purge_candidate(entry("sibling-clone", made, "/vol/app", 10), {"/vol"}, 100, ledger));
}

}  // namespace
}  // namespace dorv::gc::registry
