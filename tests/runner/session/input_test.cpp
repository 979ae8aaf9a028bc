/*
 * Checks the filters that terminal bytes pass through: line-feed translation, Ctrl+C detection,
 * the hold on unfinished escape sequences, and bracketed paste. Each keeps a small state per
 * stream, so the tests cut sequences across chunks and compare what comes out of each call or of
 * all together. Bytes held back by the paste filter leave when later input settles what they are,
 * or through flush_stale_pending once enough time has passed. The paste functions take the time as
 * an argument, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runner/session/bracketed_paste.hpp"
#include "runner/session/newline.hpp"
#include "runner/session_stdin/ctrl_c.hpp"

namespace bp = dorv::session::bracketed_paste;
using namespace std::chrono_literals;

TEST(NewlineTranslation, Cases) {
  struct Case {
    std::vector<std::string_view> chunks;
    std::string want;
  } cases[] = {
      {{"a\nb"}, "a\r\nb"},
      {{"x\r", "\ny"}, "x\r\ny"},
      {{"\n\n"}, "\r\n\r\n"},
      {{"\r\r\n"}, "\r\r\n"},
      {{"\xe2\x9c\x93\x1b[1m", ""}, "\xe2\x9c\x93\x1b[1m"},
      {{"a\r", "", "\n"}, "a\r\n"},  // an empty chunk keeps what the previous one ended with
  };
  for (const auto& c : cases) {
    // The state starts at zero and carries over whether the last byte was a CR; that is why "x\r"
    // followed by "\ny" gains no second CR.
    std::uint8_t state = 0;
    std::string out;
    for (auto ch : c.chunks) out += dorv::session::translate_lf_to_crlf(state, ch);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.chunks);
  }
}

TEST(CtrlCDetection, KeyReportsAndBytes) {
  // One answer per chunk: a split report counts in the chunk that completes it. Modifier 5 means
  // Ctrl, event 3 is a key release and so no Ctrl+C, and 67 is the capital C.
  struct Case {
    std::vector<std::string_view> chunks;
    std::vector<bool> want;
  } cases[] = {
      {{"\x1b[99;5u"}, {true}},
      {{"\x1b[99;5:3u"}, {false}},
      {{"\x1b[99;1u"}, {false}},
      {{"\x1b[67;5u"}, {true}},
      {{"\x1b[99u"}, {false}},
      {{"\x1b[99;+5:1u"}, {true}},
      {{"\x1b[99;", "5u"}, {false, true}},
      {{"ab\x1b", "[99;5u"}, {false, true}},
      {{"abc\x03"}, {true}},
      {{"\x1b[A\x1b[1;5C"}, {false}},
      {{"\x1b[99;99999999999u"}, {false}},  // a number past 32 bits is malformed
  };
  for (const auto& c : cases) {
    dorv::session_stdin::CtrlCScanState st;
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(dorv::session_stdin::detect_ctrl_c(st, c.chunks[i]), c.want[i])
          << testing::PrintToString(c.chunks) << " chunk " << i;
  }
}

TEST(CtrlCDetection, LongUnfinishedTailIsDropped) {
  dorv::session_stdin::CtrlCScanState st;
  // These 42 bytes have no final letter. Keeping such a tail would let endless digits grow the
  // state.
  EXPECT_FALSE(dorv::session_stdin::detect_ctrl_c(st, "\x1b[" + std::string(40, '1')));
  EXPECT_TRUE(st.held.empty());
}

TEST(EscapeGate, HoldsOnlyUnfinishedTails) {
  // ESC O still waits for one more byte and is held, but an unfinished title goes straight
  // through.
  struct Case {
    std::string_view in;
    std::string out, held;
  } cases[] = {
      {"abc\x1b", "abc", "\x1b"}, {"\x1b[1;5", "", "\x1b[1;5"},         {"\x1bOP", "\x1bOP", ""},
      {"x\x1bO", "x", "\x1bO"},   {"\x1b]0;title", "\x1b]0;title", ""}, {"\x1b[A", "\x1b[A", ""},
  };
  for (const auto& c : cases) {
    dorv::session::escape_gate::EscapeGateState g;
    EXPECT_EQ(dorv::session::escape_gate::release(g, c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(g.held, c.held);
  }
  dorv::session::escape_gate::EscapeGateState g;
  const std::string long_tail = "\x1b[" + std::string(63, '1');  // 65 bytes from the ESC
  EXPECT_EQ(dorv::session::escape_gate::release(g, long_tail), long_tail);
  EXPECT_TRUE(g.held.empty());
  // The same state goes on holding short tails after it has let a long one go.
  EXPECT_EQ(dorv::session::escape_gate::release(g, "\x1b[1;5"), "");
  EXPECT_EQ(dorv::session::escape_gate::release(g, "A"), "\x1b[1;5A");
}

TEST(BracketedPaste, PastesPassWholeAndPathsAreConverted) {
  const auto t0 = bp::Clock::now();
  bp::BracketedPasteState s;
  EXPECT_EQ(bp::filter_input(s, "ab\x1b[200~hello\x1b[201~", t0), "ab\x1b[200~hello\x1b[201~");
  // The x shows that this is no paste marker, so the held start is released within the same call.
  EXPECT_EQ(bp::filter_input(s, "\x1b[20x", t0), "\x1b[20x");
  // The file URL becomes a plain path, with %20 decoded to a space.
  EXPECT_EQ(bp::filter_input(s, "\x1b[200~file:///tmp/a%20b.png\x1b[201~", t0),
            "\x1b[200~/tmp/a b.png\x1b[201~");
  s.quote_paths = true;
  EXPECT_EQ(bp::filter_input(s, "\x1b[200~'/tmp/my notes.txt'\x1b[201~", t0),
            "\x1b[200~\"/tmp/my notes.txt\"\x1b[201~");
  // Split markers across chunks.
  bp::BracketedPasteState s2;
  // Nothing comes out until the end marker is whole, since the text may yet have to be converted
  // as a path.
  EXPECT_EQ(bp::filter_input(s2, "\x1b[20", t0), "");
  EXPECT_EQ(bp::filter_input(s2, "0~x\x1b[2", t0), "");
  EXPECT_EQ(bp::filter_input(s2, "01~", t0), "\x1b[200~x\x1b[201~");
  // Invalid UTF-8 in a paste passes unchanged.
  bp::BracketedPasteState s3;
  EXPECT_EQ(bp::filter_input(s3, "\x1b[200~/tmp/\xff.txt\x1b[201~", t0),
            "\x1b[200~/tmp/\xff.txt\x1b[201~");
}

TEST(BracketedPaste, StaleFlushTimings) {
  const auto t0 = bp::Clock::now();
  bp::BracketedPasteState s;
  // A lone ESC may be the Escape key, so it waits just 5 ms; the longer start of a marker below
  // waits 250 ms.
  EXPECT_EQ(bp::filter_input(s, "abc\x1b", t0), "abc");
  EXPECT_EQ(bp::flush_stale_pending(s, t0 + 4ms), "");
  EXPECT_EQ(bp::flush_stale_pending(s, t0 + 5ms), "\x1b");
  EXPECT_FALSE(bp::time_until_stale(s, t0 + 5ms));

  EXPECT_EQ(bp::filter_input(s, "\x1b[2", t0), "");
  EXPECT_EQ(bp::flush_stale_pending(s, t0 + 249ms), "");
  EXPECT_EQ(bp::flush_stale_pending(s, t0 + 250ms), "\x1b[2");
}

TEST(BracketedPaste, UnendedPasteIsReleasedAfterItsBound) {
  const auto t0 = bp::Clock::now();
  bp::BracketedPasteState s;
  EXPECT_EQ(bp::filter_input(s, "\x1b[200~typed keys", t0), "");
  EXPECT_EQ(bp::flush_stale_pending(s, t0 + 1s), "") << "a slow paste is still waited for";
  EXPECT_EQ(bp::filter_input(s, " more", t0 + 1s), "");
  // The limit is added to the time of the last bytes, t0 + 1s. The release supplies the end marker
  // that never came.
  EXPECT_EQ(bp::flush_stale_pending(s, t0 + 1s + bp::kPasteIdleLimit),
            "\x1b[200~typed keys more\x1b[201~");
  EXPECT_FALSE(s.paste.has_value());
  EXPECT_EQ(bp::filter_input(s, "z", t0 + 5s), "z") << "later keys flow again";

  bp::BracketedPasteState big;
  const std::string body(bp::kPasteSizeLimit, 'q');
  const std::string out = bp::filter_input(big, "\x1b[200~" + body, t0);
  // The 12 extra bytes are the two six-byte markers; the end marker is added although the input
  // had none.
  EXPECT_EQ(out.size(), body.size() + 12);
  EXPECT_FALSE(big.paste.has_value());
}

TEST(PastedPathTest, Answers) {
  // A leading slash is not enough: /tmp/dir and /tmp/.env are refused while /tmp/notes.txt passes.
  // A file URL or a drive form such as /c/Users/me needs no extension. Quotes, blanks around the
  // text and a leading & are seen through.
  struct Case {
    std::string_view text;
    bool path;
  } cases[] = {
      {"& 'C:\\Users\\me\\file one.png'", true},
      {"C:", false},
      {"/tmp/notes.txt", true},
      {"/tmp/.env", false},
      {"/tmp/dir", false},
      {"/c/Users/me", true},
      {"file:///tmp/x", true},
      {"  \"/tmp/a.md\"  ", true},
      {"hello world", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::looks_like_path(c.text), c.path) << c.text;
}
