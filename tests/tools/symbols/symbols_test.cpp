#include "tools/symbols.hpp"

#include <gtest/gtest.h>

TEST(Symbols, CountFileLineFrames) {
  EXPECT_EQ(dorv::symbols::count_file_line_frames("   0: main\n"
                                                  "      at src/main.rs:12:5\n"
                                                  "\tat /x/y.cpp:7\n"
                                                  "at nowhere\n"
                                                  "  at C:\\\\w\\\\a.rs:3:1\n"
                                                  "xat a.rs:1\n"),
            3u);
  EXPECT_EQ(dorv::symbols::count_file_line_frames(""), 0u);
}
