/*
 * Checks what is remembered from a child's terminal output and what is written to undo it
 * afterwards. Output arrives in chunks cut at awkward places, and the state carries an unfinished
 * sequence from one chunk to the next. The tests then read the restore sequence, the screen fields
 * or the number of keyboard pushes still open. Taking the restore sequence also clears it, so it
 * can be given back once. The last test runs these parts together and fixes the order in which the
 * undo is written.
 */
#include <gtest/gtest.h>

#include <string>

#include "runner/session/child_modes.hpp"
#include "runner/session/terminal_state.hpp"

using dorv::session::ChildModes;
using dorv::session::ChildModeState;
using dorv::session::ChildOutputParser;
using dorv::session::ChildScreenState;

namespace {

std::string restore_after(std::initializer_list<std::string_view> chunks) {
  ChildModes m;
  for (auto c : chunks) m.observe(c);
  return m.take_restore_sequence();
}

}  // namespace

TEST(ChildModeTracker, RestoreSequences) {
  // A title of 10000 bytes whose end comes in the next chunk; the parser must stay inside it that
  // long and still see the mode that follows. It is declared outside the table because the chunks
  // are views into it.
  const std::string long_title = "\x1b]0;" + std::string(10000, 't');
  // The undo has its own order: 25, 1006 and 1000 are set in that order and undone as 1000, 1006,
  // 25. Resetting the scroll region moves the cursor home, so that undo is wrapped in a cursor
  // save and restore, ESC 7 and ESC 8. A literal is broken after the ESC where the next character
  // is a hex digit, which would otherwise join the escape.
  struct Case {
    std::vector<std::string_view> chunks;
    std::string want;
  } cases[] = {
      {{"\x1b[?1049h hello"}, "\x1b[?1049l"},
      {{"\x1b[?25l\x1b[?1006h\x1b[?1000h"}, "\x1b[?1000l\x1b[?1006l\x1b[?25h"},
      {{"\x1b[?1049h\x1b[?25l\x1b[?2004h",
        "\x1b"
        "c"},
       ""},
      {{"\x1b[?1049h", "\x1b[?47l"}, "\x1b[?1049l"},  // left through another mode: still owed
      {{"\x1b[?1049h", "\x1b[?1049l"}, ""},
      {{"\x1b[5;10r"},
       "\x1b"
       "7\x1b[r\x1b"
       "8"},
      {{"\x1b[5;5r"}, ""},
      {{"\x1b[?1h\x1b=\x1b[?7l"}, "\x1b[?1l\x1b>\x1b[?7h"},
      {{"\x1b[?1004h\x1b[?2004h\x1b[>4;1m"}, "\x1b[?1004l\x1b[?2004l\x1b[>4m"},
      {{"\x1b[>4;0m"}, ""},
      {{"\x1b[1m"}, "\x1b[0m"},
      {{"\x1b[1m\x1b[m"}, ""},
      {{"\x1b[1;38;2;0;0;0m"}, "\x1b[0m"},  // colour values of 0 are no reset
      {{"\x1b[38;5;0m\x1b[0m"}, ""},
      {{"\x1b[?10", "49h"}, "\x1b[?1049l"},  // split across chunks
      {{"\x1b[?1003h\x1b[?1003l"}, ""},
      {{"\x1bPq\x1b[?1049h\x1b\\"}, ""},  // inside a device control string: not a mode
      {{long_title, "\x07\x1b[?2004h"}, "\x1b[?2004l"},
  };
  for (const auto& c : cases) {
    ChildModes m;
    for (auto ch : c.chunks) m.observe(ch);
    EXPECT_EQ(m.take_restore_sequence(), c.want) << testing::PrintToString(c.chunks);
    EXPECT_EQ(m.take_restore_sequence(), "") << "a second take has nothing left";
  }
}

TEST(ChildModeTracker, KeypadAndMouseOrder) {
  // 1016 is set first and undone last, and a keypad mode switched on and off again leaves nothing
  // owed.
  EXPECT_EQ(restore_after({"\x1b[?1016h\x1b[?1000h\x1b[?1002h\x1b=\x1b>"}),
            "\x1b[?1000l\x1b[?1002l\x1b[?1016l");
}

TEST(ChildScreenTracker, ScrollRegionAutowrapAndTitle) {
  ChildScreenState s;
  // The parser writes into `s` through the pointer, so each check below sees the result of the
  // last observe.
  ChildOutputParser p(nullptr, &s);
  p.observe("\x1b[3;20r\x1b[?7l");
  EXPECT_TRUE(s.scroll_region);
  EXPECT_EQ(s.top, 3);
  EXPECT_EQ(s.bottom, 20);
  EXPECT_TRUE(s.autowrap_off);
  // A region starting at row 0 is not kept as one, and it clears the flag left by 3;20.
  p.observe("\x1b[0;10r\x1b[?7h");
  EXPECT_FALSE(s.scroll_region);
  EXPECT_FALSE(s.autowrap_off);

  p.observe("\x1b]2;" + std::string(300, 'a') + "\x07");
  EXPECT_EQ(s.title, std::string(256, 'a'));
  // OSC 1 names the icon, so the window title stays as it was.
  p.observe("\x1b]1;other\x07");
  EXPECT_EQ(s.title, std::string(256, 'a'));
  // The control byte and the stray 0xff are dropped while the three-byte check mark survives; ESC
  // backslash ends a title just as BEL does.
  p.observe("\x1b]0;build \x01x\xff\xe2\x9c\x93 done\x1b\\");
  EXPECT_EQ(s.title, "build x\xe2\x9c\x93 done");
  p.observe("\x1b]0;sp");
  p.observe("lit\x07");
  EXPECT_EQ(s.title, "split");
}

TEST(ChildScreenTracker, TitleNeverSplitsACharacter) {
  ChildScreenState s;
  // 255 ASCII bytes then a two-byte character: the character would pass 256 bytes and ends it.
  dorv::session::track_child_title(s, "2;" + std::string(255, 'b') + "\xc3\xa9zz", true);
  // One z would still fit in byte 256, but nothing is taken after the character that did not.
  EXPECT_EQ(s.title, std::string(255, 'b'));
}

TEST(KeyboardProtocolTracker, PushesAndPops) {
  using dorv::session::ChildTerminalState;
  // CSI > flags u pushes and CSI < n u pops n, or one without a number. Popping five of two stops
  // at 0. Queries with ? and settings with = change no depth.
  struct Case {
    std::vector<std::string_view> chunks;
    std::uint64_t depth;
  } cases[] = {
      {{"\x1b[>1u\x1b[>1u\x1b[<u"}, 1},
      {{"\x1b[>1u\x1b[>1u", "\x1b[<5u"}, 0},
      {{"\x1b[>1", "u"}, 1},
      {{"\x1b[>1;2u"}, 0},
      {{"\x1b[?u\x1b[=1u"}, 0},
      {{"\x1b[>123456789012345u"}, 0},  // 15 digits: abandoned
      {{"\x1b[>12345678901234u"}, 1},
      {{"\x1b[\x1b[>3u"}, 1},  // an abandoning ESC starts the next sequence
  };
  for (const auto& c : cases) {
    ChildTerminalState st;
    for (auto ch : c.chunks) dorv::session::observe_child_output(st, ch);
    EXPECT_EQ(dorv::session::take_keyboard_depth(st), c.depth) << testing::PrintToString(c.chunks);
  }
}

TEST(TerminalRestore, ExitRestoreWritesUndoPopsResetThenOwedPop) {
  dorv::session::TerminalRestoreGuard guard;
  guard.state = std::make_shared<dorv::session::ChildTerminalState>();
  // This owes one more pop besides the child's own: two pushes less one pop leave one before the
  // reset, and this one follows after it.
  guard.pop_owed = true;
  dorv::session::observe_child_output(*guard.state, "\x1b[?1049h\x1b[>1u\x1b[>1u\x1b[<u");
  std::string out;
  dorv::session::restore_terminal_on_exit_via(guard, [&](std::string_view b) { out += b; });
  EXPECT_EQ(out, std::string("\x1b[?1049l") + "\x1b[<1u" +
                     std::string(dorv::session::kTerminalReset) + "\x1b[<1u");
  // The comparison above would follow any change to the constant, so its length is pinned
  // separately.
  EXPECT_EQ(dorv::session::kTerminalReset.size(), 86u);
  out.clear();
  guard.restore([&](std::string_view b) { out += b; });
  EXPECT_EQ(out, "") << "everything was already given back";
}
