/*
 * Shows that NOTES.MD counts as unrecognized whatever the case of its ending, while Done.md,
 * BLOCKED.md and x.markdown do not.
 */
#include <gtest/gtest.h>

#include "runner/runner/markers.hpp"

TEST(RunnerMarkers, UnrecognizedMarkerFiles) {
  EXPECT_TRUE(dorv::runner::is_unrecognized_marker_file("NOTES.MD"));
  EXPECT_FALSE(dorv::runner::is_unrecognized_marker_file("Done.md"));
  EXPECT_FALSE(dorv::runner::is_unrecognized_marker_file("BLOCKED.md"));
  EXPECT_FALSE(dorv::runner::is_unrecognized_marker_file("x.markdown"));
}
