/*
 * Writes log messages to stderr as whole lines, each with the "[dorv] " prefix and, except for
 * plain, the level's word. The format functions return the same bytes without writing them.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <string>

using common::log::Level;

TEST(Log, EveryLevelWritesOneWholeLine) {
  testing::internal::CaptureStderr();
  common::log::plain("plain {}", 1);
  common::log::note("a note");
  common::log::warning("a warning");
  // Doubled braces in the format become single ones, but an argument is not parsed again, so its
  // "{}" comes out as it is.
  common::log::error("an error with {{braces}} and {}", "{}");
  // A text that already ends in a newline does not get a second one.
  common::log::write(Level::plain, "ends its own line\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dorv] plain 1\n"
            "[dorv] note: a note\n"
            "[dorv] warning: a warning\n"
            "[dorv] error: an error with {braces} and {}\n"
            "[dorv] ends its own line\n");
}

// Lines that are built here and written elsewhere (held, queued, sent to a given stream) must
// be byte for byte what write() would have written.
TEST(Log, FormattedLinesMatchWrittenOnes) {
  for (auto level : {Level::plain, Level::note, Level::warning, Level::error}) {
    testing::internal::CaptureStderr();
    common::log::write(level, "text");
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(common::log::format_line(level, "text"), written);
    EXPECT_EQ(common::log::format_message(level, "text") + "\n", written);
    EXPECT_EQ(common::log::format_line("[dorv] ", level, "text"), written);
  }
  EXPECT_EQ(common::log::format_message(Level::plain, ""), "[dorv] ");
}

TEST(Log, ColouredLinesResetBeforeTheNewline) {
  testing::internal::CaptureStderr();
  // The reset goes before the newline even if the text brought its own: "notice\n" ends as notice,
  // reset, newline. The colour can't run into the next line.
  common::log::write_colored("\x1b[33m", Level::error, "newer daemon");
  common::log::write_colored("\x1b[32m", Level::plain, "notice\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\x1b[33m[dorv] error: newer daemon\x1b[0m\n"
            "\x1b[32m[dorv] notice\x1b[0m\n");
}
