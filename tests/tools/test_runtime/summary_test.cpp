#include <gtest/gtest.h>

#include "tools/test_runtime/summary.hpp"

namespace store = dorv::test_runtime::store;

TEST(TestRuntimeSummary, VerdictsDurationsAndPadding) {
  EXPECT_EQ(store::duration_text(999), "999ms");
  EXPECT_EQ(store::duration_text(1000), "1.0s");
  EXPECT_EQ(store::duration_text(59999), "60.0s");
  EXPECT_EQ(store::duration_text(60000), "1m0s");
  EXPECT_EQ(store::duration_text(125000), "2m5s");
  EXPECT_EQ(store::verdict({"unit", 4, 0, 0}), "little history, prefer run-all");
  EXPECT_EQ(store::verdict({"unit", 5, 0, 30000}), "cheap");
  EXPECT_EQ(store::verdict({"unit", 5, 0, 30001}), "expensive");
  std::vector<std::string> lines;
  store::format_summary_lines({{"unit", 7, 950, 12300}, {"a-very-long-bucket", 1, 0, 0}}, lines);
  EXPECT_EQ(lines[0], "unit         p50=950ms     p90=12.3s     n=7    \u2192 cheap");
  EXPECT_TRUE(lines[1].starts_with("a-very-long-bucket p50=0ms"));
  std::vector<store::BucketSummary> list = {{"e2e"}, {"unit"}, {"e2e"}};
  store::keep_bucket(list, "e2e");
  EXPECT_EQ(list.size(), 2u);
  store::keep_bucket(list, "smoke");
  EXPECT_TRUE(list.empty());
}
