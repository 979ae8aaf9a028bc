/*
 * Checks how UTF-16 key units become UTF-8 bytes, with one carry passed from call to call so that
 * a high surrogate can wait for its low half.
 */
#include <gtest/gtest.h>

#include "runner/platform/windows/console_input.hpp"

namespace ci = dorv::platform::windows::console_input;
using ravelproc::terminal_input::KeyEvent;

namespace {
KeyEvent key(std::uint16_t unit, std::uint16_t repeat = 1, bool down = true) {
  KeyEvent k;
  k.key_down = down;
  k.unicode = unit;
  k.repeat = repeat;
  k.vk = unit < 128 ? unit : 0;
  return k;
}
}  // namespace

TEST(ConsoleKeyRecords, SurrogatePairsAndStrays) {
  ci::SurrogateCarry carry;
  // The low half's repeat of 2 doubles the whole character, so one item holds U+1F600 twice, eight
  // bytes in all.
  auto items = ci::translate_key_records(carry, {key(0xD83D), key(0xDE00, 2)});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].bytes, "\xf0\x9f\x98\x80\xf0\x9f\x98\x80");

  items = ci::translate_key_records(carry, {key(0xDE00)});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].bytes, "\xef\xbf\xbd") << "a low surrogate alone";

  items = ci::translate_key_records(carry, {key(0xD83D), key('a')});
  ASSERT_GE(items.size(), 1u);
  EXPECT_EQ(items[0].bytes, "\xef\xbf\xbd");
  EXPECT_FALSE(carry.present);

  EXPECT_TRUE(ci::translate_key_records(carry, {key('a', 1, false)}).empty());
}
