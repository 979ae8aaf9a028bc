/*
 * Feeds child output to one responder and checks the terminal replies, with `carry` keeping a
 * query cut off at the end of a chunk.
 */
#include <gtest/gtest.h>

#include "runner/terminal_queries/answer.hpp"

using dorv::terminal_queries::answer_queries;
using dorv::terminal_queries::TerminalQueryResponder;

TEST(TerminalQueries, AnswersInOrderAndAcrossChunks) {
  TerminalQueryResponder r;
  EXPECT_EQ(answer_queries(r, "\x1b[c text \x1b]11;?\x07"),
            "\x1b[?1;2c\x1b]11;rgb:0000/0000/0000\x1b\\");
  EXPECT_EQ(answer_queries(r, "x\x1b[6"), "");
  EXPECT_EQ(r.carry, "\x1b[6");
  EXPECT_EQ(answer_queries(r, "n"), "\x1b[1;1R");
  // Had the carry survived the answer, this n would complete the same query again.
  EXPECT_EQ(answer_queries(r, "n"), "") << "a query is answered once";
  EXPECT_EQ(answer_queries(r, "\x1b]10;?\x1b\\\x1b[>0c\x1b[?u"),
            "\x1b]10;rgb:ffff/ffff/ffff\x1b\\\x1b[>0;0;0c\x1b[?0u");
  EXPECT_EQ(answer_queries(r, "\x1b[0c\x1b[>c"), "\x1b[?1;2c\x1b[>0;0;0c");
  EXPECT_EQ(answer_queries(r, "\x1b[5n plain"), "");
  EXPECT_TRUE(r.carry.empty());
}
