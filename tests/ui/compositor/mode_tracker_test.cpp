#include <gtest/gtest.h>

#include "ui/toast/compositor/mode_tracker.hpp"

namespace tc = dorv::toast::compositor;

TEST(ModeTracker, ModesAndOneShotNotes) {
  tc::ModeTracker m;
  m.feed("\x1b[?2026h");
  EXPECT_TRUE(m.synchronized_output);
  m.feed("\x1b[?2026l");
  EXPECT_FALSE(m.synchronized_output);
  m.feed("\x1b[?1049l");
  EXPECT_TRUE(m.alternate_screen_seen);
  m.feed("\x1b[J");
  EXPECT_FALSE(m.screen_erased);
  m.feed("\x1b[3J");
  EXPECT_TRUE(m.screen_erased);
  m.feed("\x1b[1;20r");
  EXPECT_TRUE(m.scroll_region);
  EXPECT_EQ(m.scroll_top, 1);
  EXPECT_EQ(m.scroll_bottom, 20);
  m.feed("\x1b[5;3r");
  EXPECT_FALSE(m.scroll_region);
  m.feed("\x1b[?6h\x1b[2 q");
  EXPECT_TRUE(m.origin_mode);
  m.feed(
      "\x1b"
      "c");
  EXPECT_TRUE(m.reset_seen);
  EXPECT_FALSE(m.origin_mode);
  EXPECT_TRUE(m.at_rest());
}

TEST(ModeTracker, WhereTheStreamStands) {
  tc::ModeTracker m;
  m.feed("\xe2\x94");
  EXPECT_EQ(m.utf8_pending, 1);
  EXPECT_FALSE(m.at_rest());
  m.feed("\x80");
  EXPECT_TRUE(m.at_rest());
  m.feed("\x1b[" + std::string(100, '1'));
  EXPECT_EQ(m.params.size(), 64u);
  m.feed("m");
  EXPECT_TRUE(m.at_rest());
  // An OSC whose terminator is cut by ESC [ goes on as a control sequence.
  m.feed("\x1b]0;title\x1b[");
  EXPECT_EQ(m.state, tc::TrackerState::control_sequence);
  m.feed("?2026h");
  EXPECT_TRUE(m.synchronized_output);
  m.feed("\x1bPq#0;2;0;0;0\x1b");
  EXPECT_EQ(m.state, tc::TrackerState::control_string_escape);
  m.feed("\\");
  EXPECT_TRUE(m.at_rest());
  m.feed("\x1b[12\x18");  // CAN abandons the sequence
  EXPECT_TRUE(m.at_rest());
  EXPECT_TRUE(m.params.empty());
}
