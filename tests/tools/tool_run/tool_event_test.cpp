#include "tools/tool_run/tool_event.hpp"

#include <gtest/gtest.h>

using namespace dorv::tool_run;

TEST(ToolEvent, RoundTripAndStrictReading) {
  ToolEventIngest e{"finish", "7", "ci/check.sh", 100, 250, 2, "boom"};
  std::string text = tool_event_json(e);
  EXPECT_EQ(
      text,
      R"({"event":"finish","id":"7","name":"ci/check.sh","start_time_ms":100,"end_time_ms":250,"exit_code":2,"stderr_tail":"boom"})");
  auto back = read_tool_event(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->exit_code, 2);
  auto start = read_tool_event(R"({"event":"start","id":"1","name":"x","start_time_ms":5})");
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_FALSE(start->end_time_ms);
  auto missing = read_tool_event(R"({"event":"start","id":"1","name":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `start_time_ms`"), std::string::npos);
  auto twice =
      read_tool_event(R"({"event":"a","event":"b","id":"1","name":"x","start_time_ms":1})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field `event`"), std::string::npos);
  EXPECT_FALSE(read_tool_event(R"({"event":"a","id":"1","name":"x","start_time_ms":-1})"));
}
