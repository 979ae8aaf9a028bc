#include <gtest/gtest.h>

#include "sessions/transcript.hpp"

TEST(Transcript, CleanTextFoldsWhiteSpaceAndDropsControls) {
  EXPECT_EQ(dorv::transcript::clean_text("a\tb\x07"
                                         "c\xC2\xA0"
                                         "d\n\xC2\x85"),
            "a bc d  ");
}
