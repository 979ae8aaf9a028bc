/*
 * Pins the exact JSON, key order included, written for one item.
 */
#include <gtest/gtest.h>

#include "gc/gc_scan_queue.hpp"

TEST(GcScanQueue, WriteItem) {
  EXPECT_EQ(dorv::gc_scan_queue::write_item({"/r", 2, {"a", "b"}}),
            R"({"repo_root":"/r","timeouts":2,"paths":["a","b"]})");
}
