// The shadow screen: the modes it tracks beside the emulator and the replay that redraws them.
#include <gtest/gtest.h>

#include "daemon/worker/screen_capture.hpp"

namespace ws = dorv::daemon::worker;

TEST(ModeTracker, TitleScrollRegionAndAutowrap) {
  struct Case {
    std::vector<std::string> chunks;
    std::optional<std::string> title;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> region;
    bool autowrap_off;
  };
  using R = std::pair<std::uint16_t, std::uint16_t>;
  const std::vector<Case> cases = {
      {{"\x1b]2;build;step\x07"}, "build;step", std::nullopt, false},
      {{"\x1b]0;a\x1b\\"}, "a", std::nullopt, false},
      {{"\x1b]0;keep\x07", "\x1b]1;icon\x07"}, "keep", std::nullopt, false},
      {{"\x1b]0;keep\x07", "\x1b]2;\x07"}, "", std::nullopt, false},
      {{"\x1b]2;h\xc3", "\xa9llo\x01\x07"}, "h\xc3\xa9llo", std::nullopt, false},  // split UTF-8
      {{"\x1b[5;20r"}, std::nullopt, R{5, 20}, false},
      {{"\x1b[5;20r", "\x1b[r"}, std::nullopt, std::nullopt, false},
      {{"\x1b[5;20r", "\x1b[20;5r"}, std::nullopt, std::nullopt, false},
      {{"\x1b[?7l"}, std::nullopt, std::nullopt, true},
      {{"\x1b[?7l", "\x1b[?7h"}, std::nullopt, std::nullopt, false},
      {{"\x1b[", "?7", "l"}, std::nullopt, std::nullopt, true},  // split sequence
  };
  for (const auto& c : cases) {
    ws::ModeTracker t;
    for (const auto& chunk : c.chunks) t.feed(chunk);
    EXPECT_EQ(t.title, c.title) << c.chunks[0];
    EXPECT_EQ(t.scroll_region, c.region) << c.chunks[0];
    EXPECT_EQ(t.autowrap_off, c.autowrap_off) << c.chunks[0];
  }
}

TEST(ModeTracker, TitleIsCutAt256BytesOnACharacterBoundary) {
  ws::ModeTracker t;
  std::string long_title;
  for (int i = 0; i < 200; ++i) long_title += "\xc3\xa9";  // 400 bytes
  t.feed("\x1b]0;" + long_title + "\x07");
  ASSERT_TRUE(t.title);
  EXPECT_EQ(t.title->size(), 256u);
  EXPECT_EQ(ws::clean_title("a\x7f"
                            "b\xef\xbf\xbd"
                            "c\xff"),
            "abc");
}

TEST(ScreenCapture, ReplayRedrawsTheScreenAndModes) {
  ws::ScreenCapture s(5, 20);
  s.feed("\x1b]0;T\x07line one\r\n\x1b[1mbold\x1b[0m\r\n\x1b[?2004h\x1b[?25l");
  const std::string r = s.render_replay();
  EXPECT_EQ(r.rfind("\x1b"
                    "c",
                    0),
            0u);
  EXPECT_NE(r.find("\x1b]0;T\x07"), std::string::npos);
  EXPECT_NE(r.find("line one"), std::string::npos);
  EXPECT_NE(r.find("\x1b[0;1;"), std::string::npos);  // the bold pen
  EXPECT_NE(r.find("bold"), std::string::npos);
  EXPECT_NE(r.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(r.find("\x1b[?25l"), std::string::npos);
  // Drawn on a fresh screen, the replay gives back the same cells.
  ws::ScreenCapture again(5, 20);
  again.feed(r);
  EXPECT_EQ(again.render_replay(), r);
}

TEST(ScreenCapture, AlternateScreenReplayStartsWithItsSwitch) {
  ws::ScreenCapture s(5, 20);
  s.feed("main\x1b[?1049hfull screen app");
  const std::string r = s.render_replay();
  EXPECT_EQ(r.rfind("\x1b"
                    "c\x1b[?1049h",
                    0),
            0u);
  EXPECT_NE(r.find("full screen app"), std::string::npos);
  EXPECT_EQ(r.find("main"), std::string::npos);
}

TEST(ScreenCapture, ResizeKeepsWorking) {
  ws::ScreenCapture s(3, 10);
  for (int i = 0; i < 10; ++i) s.feed("row " + std::to_string(i) + "\r\n");
  EXPECT_GT(s.scrollback_lines(), 0u);
  s.resize(6, 30);
  EXPECT_EQ(s.rows(), 6);
  s.feed("after resize");
  EXPECT_NE(s.render_replay().find("after resize"), std::string::npos);
}
