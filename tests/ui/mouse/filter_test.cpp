#include <gtest/gtest.h>

#include "ui/toast/mouse/filter.hpp"

namespace tmf = dorv::toast::mouse;
using dorv::toast::Rect;

namespace {
const Rect kClose{0, 70, 3, 1};  // row 0, columns 70-72: reports at x 71-73, y 1
}

TEST(ToastMouse, LeftPressOnTheCloseBoxIsTakenWithItsRelease) {
  tmf::MouseFilterState s;
  auto r = tmf::filter_toast_mouse_events(s, "a\x1b[<0;72;1M\x1b[<0;72;1mb", kClose, std::nullopt,
                                          false, std::nullopt);
  EXPECT_EQ(r.bytes, "ab");
  EXPECT_TRUE(r.close_clicked);
  EXPECT_FALSE(s.swallow_release);
  EXPECT_EQ(r.hover, tmf::Hover::unknown);
  // A modifier bit does not matter; right button, motion and wheel pass through.
  r = tmf::filter_toast_mouse_events(s, "\x1b[<4;71;1M", kClose, std::nullopt, false, std::nullopt);
  EXPECT_TRUE(r.close_clicked);
  EXPECT_EQ(r.bytes, "");
  s.swallow_release = false;
  for (const char* other : {"\x1b[<2;72;1M", "\x1b[<32;72;1M", "\x1b[<64;72;1M", "\x1b[<0;74;1M",
                            "\x1b[<0;72;2M", "\x1b[<0;72M", "\x1b[<0;72;M", "\x1b[<0;;1M"}) {
    r = tmf::filter_toast_mouse_events(s, other, kClose, std::nullopt, false, std::nullopt);
    EXPECT_EQ(r.bytes, other) << other + 1;
    EXPECT_FALSE(r.close_clicked) << other + 1;
  }
}

TEST(ToastMouse, SplitReportsBadgeAndHover) {
  tmf::MouseFilterState s;
  const Rect badge{0, 0, 2, 1}, panel{1, 10, 20, 2};
  auto r = tmf::filter_toast_mouse_events(s, "x\x1b[<0;5", kClose, panel, true, badge);
  EXPECT_EQ(r.bytes, "x");
  r = tmf::filter_toast_mouse_events(s, ";3M", kClose, panel, true, badge);
  EXPECT_EQ(r.bytes, "\x1b[<0;5;3M");  // outside every target: passed on whole
  r = tmf::filter_toast_mouse_events(s, "\x1b[<35;15;2M", kClose, panel, true, badge);
  EXPECT_EQ(r.hover, tmf::Hover::over);
  EXPECT_EQ(r.bytes, "\x1b[<35;15;2M");
  r = tmf::filter_toast_mouse_events(s, "\x1b[<0;1;1M", kClose, panel, true, badge);
  EXPECT_TRUE(r.badge_clicked);
  EXPECT_EQ(r.hover, tmf::Hover::outside);
  EXPECT_EQ(r.bytes, "");
  // An escape that is no mouse report, and a report that never ends, are not held back.
  r = tmf::filter_toast_mouse_events(s, "\x1b[A\x1b[<1;2x", kClose, panel, false, badge);
  EXPECT_EQ(r.bytes, "\x1b[A\x1b[<1;2x");
  const std::string runaway = "\x1b[<" + std::string(40, '9');
  r = tmf::filter_toast_mouse_events(s, runaway, kClose, panel, false, badge);
  EXPECT_EQ(r.bytes, runaway);
}

TEST(ToastMouse, WithoutTargetsTheInputPassesByteForByte) {
  tmf::MouseFilterState s;
  const std::string in = "\x1b[<0;72;1M\x1b[<0;72;1m\x1b[<";
  auto r = tmf::filter_toast_mouse_events(s, in, std::nullopt, std::nullopt, true, std::nullopt);
  EXPECT_EQ(r.bytes, in);
  EXPECT_TRUE(s.pending.empty());
}
