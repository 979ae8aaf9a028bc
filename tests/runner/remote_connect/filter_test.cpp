#include "runner/remote_connect/filter.hpp"

#include <gtest/gtest.h>

namespace dorv::remote_connect::mirror {
namespace {

std::string once(std::string_view in) {
  std::string carry;
  std::string out = sanitize_output(carry, in);
  EXPECT_TRUE(carry.empty()) << in;
  return out;
}

TEST(RemoteMirror, QueriesModesAndClipboardAreRemovedDisplayPasses) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // Queries whose answers would arrive as local keystrokes.
      {"a\x1b[6nb", "ab"},
      {"\x1b[5n", ""},
      {"\x1b[c", ""},
      {"\x1b[>c", ""},
      {"\x1b[=c", ""},
      {"\x1b[14t", ""},
      {"\x1b[21t", ""},
      {"\x1b[?2026$p", ""},
      {"\x1b[4$p", ""},
      {"\x1b[>4;1m", ""},
      {"\x1b[>q", ""},
      {"\x1b[>1u", ""},
      {"\x1b[?u", ""},
      {"\x1b[<u", ""},
      {"\x1b]10;?\x07", ""},
      {"\x1b]4;1;?\x1b\\", ""},
      {"\x1bP+q544e\x1b\\", ""},
      {"\x1bP$qm\x1b\\", ""},
      // Clipboard.
      {"x\x1b]52;c;aGVsbG8=\x07y", "xy"},
      // Input-reporting modes, alone or among kept ones.
      {"\x1b[?1000;1006h", ""},
      {"\x1b[?25;1000h", "\x1b[?25h"},
      {"\x1b[?2004h", ""},
      {"\x1b[?9001h", ""},
      {"\x1b[?1004l", ""},
      // Display sequences pass unchanged.
      {"\x1b[?1049h", "\x1b[?1049h"},
      {"\x1b[?25l", "\x1b[?25l"},
      {"\x1b[8;24;80t", "\x1b[8;24;80t"},
      {"\x1b[22t", "\x1b[22t"},
      {"\x1b]0;title\x07", "\x1b]0;title\x07"},
      {"\x1b]8;;https://x.test\x1b\\", "\x1b]8;;https://x.test\x1b\\"},
      {"\x1bPqpayload\x1b\\", "\x1bPqpayload\x1b\\"},
      {"\x1b[1;31mred\x1b[0m", "\x1b[1;31mred\x1b[0m"},
      {"\x1b(B", "\x1b(B"},
      {"\x1b]\x07", "\x1b]\x07"},
  };
  for (const auto& c : cases) EXPECT_EQ(once(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(RemoteMirror, PrivateModeFields) {
  for (auto f : {"9", "1000", "+1006", "2004", "9001"}) EXPECT_FALSE(keep_private_mode(f)) << f;
  for (auto f : {"", "+", "25", "1049", "10x", "99999999999", "-1000"})
    EXPECT_TRUE(keep_private_mode(f)) << f;
}

TEST(RemoteMirror, SequencesCutByAChunkWaitInTheCarry) {
  std::string carry;
  EXPECT_EQ(sanitize_output(carry, "ok\x1b[3"), "ok");
  EXPECT_EQ(carry, "\x1b[3");
  EXPECT_EQ(sanitize_output(carry, "1mred"), "\x1b[31mred");
  EXPECT_TRUE(carry.empty());
  // A query cut in two is still removed.
  EXPECT_EQ(sanitize_output(carry, "\x1b"), "");
  EXPECT_EQ(sanitize_output(carry, "[6n!"), "!");
  // An OSC that never ends cannot hold output back beyond the bound.
  std::string body(kMaxCarry + 10, 'z');
  std::string out = sanitize_output(carry, "\x1b]" + body);
  EXPECT_EQ(out, "\x1b]" + body);
  EXPECT_TRUE(carry.empty());
  // Below the bound it waits, growing over several chunks until it passes the bound.
  EXPECT_EQ(sanitize_output(carry, "\x1b]52;c;"), "");
  EXPECT_EQ(sanitize_output(carry, std::string(100, 'a')), "");
  EXPECT_EQ(carry.size(), 107u);
}

}  // namespace
}  // namespace dorv::remote_connect::mirror
