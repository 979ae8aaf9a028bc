/*
 * Exercises a guard that counts shell commands reading several line ranges with sed and refuses
 * one when a session goes over its limit. The first case sends whole commands through the check,
 * while the others mostly call the word parsing, the counting and the message builder directly.
 * Counts live in the state folder of each GuardSession, so within a case the order of calls
 * matters. Passing the time in by hand lets the window be tested without waiting.
 */
#include "guards/block_bad_cmd_hunt/read_hunt.hpp"

#include <gtest/gtest.h>

#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_hunt {
using namespace block_bad_cmd_read_rules;
namespace {

using test::GuardSession;

TEST(ReadHuntGuard, FourthHuntRefusedOnceAndRepeatPasses) {
  GuardSession s;
  const std::string big = s.make_file("big.rs", 300);
  auto call = [&](std::string_view cmd) {
    auto in = GuardSession::bash(cmd);
    return check_read_hunt("Bash", &in, std::string("h"), s.cwd());
  };
  // The second range starts at 90, 91 and 92, so these are three different commands and none is a
  // repeat of another.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call("sed -n 1,40p big.rs; sed -n " + std::to_string(90 + i) + ",140p big.rs"),
              std::nullopt);
  const std::string fourth = "sed -n 1,40p big.rs; sed -n 100,140p big.rs";
  auto r = call(fourth);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("has already run 4 multi-range shell reads (limit 3). All 2 of the ranges"),
            std::string::npos);
  EXPECT_NE(r->find("`dorv tool run code/slice.py " + big + " --lines 1-40 --lines 100-140`"),
            std::string::npos);
  EXPECT_EQ(call(fourth), std::nullopt);  // the same command sent again passes (hunts 5)
  // The repeat was let through but still counted as hunt 5, so a new command is refused as number
  // 6.
  auto sixth = call("sed -n 1,50p big.rs; sed -n 60,140p big.rs");
  ASSERT_TRUE(sixth);
  EXPECT_NE(sixth->find("already run 6 multi-range"), std::string::npos);
  EXPECT_EQ(call("DORV_ALLOW_READ_HUNT=1 sed -n 1,50p big.rs; sed -n 70,140p big.rs"),
            std::nullopt);
}

TEST(ReadHuntGuard, WhatIsAHunt) {
  GuardSession s;
  s.make_file("big.rs", 300);
  s.make_file("small.rs", 10);
  // With a limit of 0, even this first command with two ranges passes instead of exceeding the
  // limit at once.
  test::ScopedEnv limit("DORV_READ_HUNT_LIMIT", "0");
  auto in = GuardSession::bash("sed -n 1,40p big.rs; sed -n 41,80p big.rs");
  EXPECT_EQ(check_read_hunt("Bash", &in, std::string("h"), s.cwd()), std::nullopt);
  // With two files on the line, only the last one gets the slice. Piped, redirected and in-place
  // forms yield no slices.
  EXPECT_EQ(collect_sed_slices("sed -n 1,50p a.rs b.rs"), (std::vector<SedSlice>{{"b.rs", 1, 50}}));
  EXPECT_TRUE(collect_sed_slices("sed -n 1,50p a.rs | head").empty());
  EXPECT_TRUE(collect_sed_slices("sed -n 1,50p a.rs > out.txt").empty());
  EXPECT_TRUE(collect_sed_slices("sed -i.bak 1,5p a.rs").empty());
  EXPECT_EQ(parse_print_range("'1,80p'"), std::make_pair(1u, 80u));
  // Refused are a start of zero, a reversed range, a single line and an end that is not a number.
  for (const char* w : {"0,5p", "9,3p", "5p", "1,$p"})
    EXPECT_EQ(parse_print_range(w), std::nullopt);
  for (const char* w : {"src/Main.RS", "'lib/x.py'", "a/b.jsonl"})
    EXPECT_TRUE(is_source_file_word(w));
  for (const char* w : {"notes.txt", "a.tar.gz", "$F.rs", "*.rs", "-x.rs", "noext"})
    EXPECT_FALSE(is_source_file_word(w));
  // Recording with the clock: 79 lines are no hunt, a pause of 3601 seconds starts afresh.
  std::vector<ResolvedSlice> two{{"/a", 1, 40}, {"/a", 100, 140}};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(record_read_hunt(s.state(), "r", two, 1000, 3), std::nullopt);
  // 4600 is exactly 3600 seconds after the last hunt, so the count reaches 4. The next call comes
  // 3601 seconds after this one and starts over.
  EXPECT_TRUE(record_read_hunt(s.state(), "r", {{"/a", 1, 2}, {"/a", 5, 90}}, 1000 + 3600, 3));
  EXPECT_EQ(record_read_hunt(s.state(), "r", {{"/a", 1, 3}, {"/a", 5, 90}}, 1000 + 7201, 3),
            std::nullopt);
}

TEST(ReadHuntGuard, MessageGroupsSlicesPerFile) {
  std::vector<ResolvedSlice> slices;
  // Slice 5 is 51-55, the sixth and last one printed; the other two of the eight become "+2 more".
  // The third file is not named, only summed up.
  for (std::uint32_t i = 0; i < 8; ++i) slices.push_back({"/a.rs", i * 10 + 1, i * 10 + 5});
  slices.push_back({"/b.rs", 1, 9});
  slices.push_back({"/c.rs", 1, 9});
  std::string m = read_hunt_message(slices, slices.size(), 4, 3);
  EXPECT_NE(m.find("--lines 51-55 (+2 more --lines) ; dorv tool run code/slice.py /b.rs --lines "
                   "1-9 ; one more per remaining file`"),
            std::string::npos)
      << m;
}

}  // namespace
}  // namespace dorv::block_bad_cmd_hunt
