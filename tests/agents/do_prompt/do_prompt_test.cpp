/*
 * Splits text on LF or CRLF and checks that whitespace-only lines are skipped while kept lines
 * stay untrimmed.
 */
#include <gtest/gtest.h>

#include "agents/do_prompt.hpp"

TEST(DoPrompt, LinesAndTheNextNonBlankLine) {
  dorv::do_prompt::LineReader lines("\n  \r\n first \r\n\nlast");
  EXPECT_EQ(dorv::do_prompt::next_nonblank_line(lines), " first ");
  EXPECT_EQ(dorv::do_prompt::next_nonblank_line(lines), "last");
  EXPECT_FALSE(dorv::do_prompt::next_nonblank_line(lines));
}
