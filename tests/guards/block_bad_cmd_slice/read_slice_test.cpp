/*
 * Checks the guard that limits how much source text `sed` ranges and `cat` calls may print into a
 * session. The measuring functions estimate the output in bytes from the files on disk and any
 * `head` or `cut` behind the command. check_slice_budget then counts oversized reads by session
 * id, lets two pass and refuses the third. Calls that share an id therefore depend on their order.
 */
#include "guards/block_bad_cmd_slice/read_slice.hpp"

#include <gtest/gtest.h>

#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_slice {
namespace {

using test::GuardSession;

TEST(ReadSliceGuard, MeasuresWhatTheRangePrints) {
  GuardSession s;
  s.make_file("big.rs", 600);  // 100-byte lines with their line feed
  // Zero stands for no measurement: the output is small enough, or its size cannot be told from
  // the command.
  auto bytes = [&](std::string_view cmd) -> std::uint64_t {
    auto m = find_single_sed_slice(cmd, s.cwd());
    return m ? m->bytes : 0;
  };
  EXPECT_EQ(bytes("sed -n 1,81p big.rs"), 0u);  // 8100 bytes: not oversized
  EXPECT_EQ(bytes("sed -n 1,82p big.rs"), 8200u);
  EXPECT_EQ(bytes("sed -n 1,2000p big.rs | head -n 50"), 0u);
  // The range ends with the file at 600 lines, and head lowers that to 90, so 90 * 100 = 9000
  // bytes.
  EXPECT_EQ(bytes("sed -n 1,2000p big.rs | head -n 90"), 9000u);
  // Each line shrinks to 40 characters plus its line feed.
  EXPECT_EQ(bytes("sed -n 1,2000p big.rs | cut -c1-40"), 600u * 41u);
  EXPECT_EQ(bytes("sed -n 1,2000p big.rs | grep x"), 0u);
  EXPECT_EQ(bytes("sed -n 1,2000p big.rs | head -c 100"), 0u);
  EXPECT_EQ(bytes("sed -n 700,900p big.rs"), 0u);  // starts past the end
  auto cut = pipeline_output_limits("x | cut -c1-10,30-200");
  ASSERT_TRUE(cut);
  // The wider of the two ranges counts: 200 - 30 + 1 = 171.
  EXPECT_EQ(cut->cut, 171u);
  EXPECT_EQ(pipeline_output_limits("x | cut -c5-")->cut, UINT32_MAX);
  EXPECT_FALSE(pipeline_output_limits("x | cut -c-5"));
  EXPECT_EQ(pipeline_output_limits("x | head")->head, 10u);
}

TEST(ReadSliceGuard, ThirdOversizedRangeRefusedOnce) {
  GuardSession s;
  const std::string big = s.make_file("big.rs", 600);
  auto call = [&](std::string_view cmd) {
    auto in = GuardSession::bash(cmd);
    return check_slice_budget("Bash", &in, std::string("sl"), s.cwd());
  };
  // The ranges differ by one line so that each call is a new command. After the refusal the
  // identical command passes once, and the next new range is refused again.
  EXPECT_EQ(call("sed -n 1,100p big.rs"), std::nullopt);
  EXPECT_EQ(call("sed -n 1,101p big.rs"), std::nullopt);
  auto third = call("sed -n 1,102p big.rs");
  ASSERT_TRUE(third);
  EXPECT_NE(third->find("would print 10200 B into the transcript"), std::string::npos);
  EXPECT_NE(third->find("already made 3 oversized ranged reads (limit 2)"), std::string::npos);
  EXPECT_NE(third->find("code/slice.py " + big + " --lines 1-102"), std::string::npos);
  EXPECT_EQ(call("sed -n 1,102p big.rs"), std::nullopt);
  EXPECT_TRUE(call("sed -n 1,103p big.rs"));
}

// The program is found by its word's last part, so a path, a wrapper or a chain still counts.
TEST(ReadSliceGuard, ProgramsBehindPathsAndWrappersCount) {
  GuardSession s;
  s.make_file("big.rs", 600);
  s.make_file("a.rs", 60);
  s.make_file("b.rs", 60);
  const char* forms[] = {"/usr/bin/sed -n 1,102p big.rs", "sudo sed -n 1,102p big.rs",
                         "env X=1 sed -n 1,102p big.rs", "cd . && sed -n 1,102p big.rs",
                         "/bin/cat a.rs b.rs",           "true && cat -n a.rs b.rs"};
  int n = 0;
  for (const char* form : forms) {
    // A session of its own for each form keeps the counts apart; otherwise the second form would
    // start with the first one's reads.
    const std::string session = "wrap-" + std::to_string(n++);
    auto in = GuardSession::bash(form);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(check_slice_budget("Bash", &in, session, s.cwd()), std::nullopt) << form;
    EXPECT_TRUE(check_slice_budget("Bash", &in, session, s.cwd())) << form;
  }
}

TEST(ReadCatGuard, WholeFileReads) {
  GuardSession s;
  s.make_file("a.rs", 60);
  s.make_file("b.rs", 60);
  s.make_file("tiny.rs", 5);
  s.make_file("notes.txt", 60);
  auto reads = [&](std::string_view cmd) -> std::uint64_t {
    auto r = measure_cat_reads(cmd, s.cwd());
    return r ? r->bytes : 0;
  };
  EXPECT_EQ(reads("cat a.rs b.rs"), 12000u);
  EXPECT_EQ(reads("cat a.rs"), 0u);
  EXPECT_EQ(reads("cat -n a.rs b.rs"), 12000u);
  EXPECT_EQ(reads("cat a.rs notes.txt"), 0u);
  // One small file takes the whole command out of the measurement, although a.rs and b.rs alone
  // reach 12000 bytes.
  EXPECT_EQ(reads("cat tiny.rs a.rs b.rs"), 0u);
  EXPECT_EQ(reads("cat a.rs b.rs > copy.rs"), 0u);
  EXPECT_EQ(reads("cat a.rs b.rs | head -n 100"), 10000u);
  EXPECT_EQ(reads("cat a.rs b.rs | head -n 80"), 0u);
  auto call = [&](std::string_view cmd) {
    auto in = GuardSession::bash(cmd);
    return check_slice_budget("Bash", &in, std::string("c"), s.cwd());
  };
  EXPECT_EQ(call("cat a.rs b.rs"), std::nullopt);
  EXPECT_EQ(call("cat b.rs a.rs"), std::nullopt);
  auto third = call("cat -n a.rs b.rs");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rfind("[dorv read-cat-guard] this `cat` would print 12000 B from 2 file(s)", 0),
            0u);
  // A limit of 0 switches the budget off instead of refusing each read.
  test::ScopedEnv off("DORV_SLICE_BUDGET_LIMIT", "0");
  EXPECT_EQ(call("cat -n b.rs a.rs"), std::nullopt);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_slice
