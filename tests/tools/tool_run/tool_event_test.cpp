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

// Texts of the earlier writer and reader: they read back to the same values and are written
// byte for byte; bad bodies keep the reader's error.
TEST(ToolEvent, EarlierTextsKeepTheirBytesAndErrors) {
  const std::string bare =
      R"({"event":"start","id":"1","name":"x","start_time_ms":5,"end_time_ms":null,)"
      R"("exit_code":null,"stderr_tail":null})";
  EXPECT_EQ(tool_event_json({"start", "1", "x", 5, std::nullopt, std::nullopt, std::nullopt}),
            bare);
  const std::string full =
      R"({"event":"finish","id":"é\"\n","name":"a/b","start_time_ms":18446744073709551615,)"
      R"("end_time_ms":0,"exit_code":-2147483648,"stderr_tail":"tail\u0001"})";
  ToolEventIngest big{"finish", "é\"\n", "a/b", UINT64_MAX, 0, INT32_MIN, "tail\x01"};
  EXPECT_EQ(tool_event_json(big), full);
  for (const auto& text : {bare, full}) {
    auto back = read_tool_event(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(tool_event_json(*back), text);
  }
  // Unknown keys are skipped, the positional form is taken, absent optionals read as none.
  auto extra = read_tool_event(
      R"({"x":[1,{"y":2}],"stderr_tail":"s","name":"n","id":"i","event":"e","start_time_ms":1})");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(tool_event_json(*extra),
            R"({"event":"e","id":"i","name":"n","start_time_ms":1,"end_time_ms":null,)"
            R"("exit_code":null,"stderr_tail":"s"})");
  auto positional = read_tool_event(R"(["e","i","n",1,2,3,null])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->exit_code, 3);

  const std::pair<const char*, const char*> bad[] = {
      {R"({"event":1,"id":"1","name":"x","start_time_ms":1})",
       "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"event":"a","id":"1","name":"x","start_time_ms":1,"exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 73"},
      {R"({"event":"a","id":"1","name":"x","start_time_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 52"},
      {R"({"event":"a","id":"1","name":"x","start_time_ms":1} x)",
       "trailing characters at line 1 column 53"},
      {R"({"event":"a","id":"1")", "EOF while parsing an object at line 1 column 21"},
      {"[]",
       "invalid length 0, expected struct ToolEventIngest with 7 elements at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct ToolEventIngest at line 1 column 1"},
  };
  for (const auto& [text, message] : bad) {
    auto r = read_tool_event(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}
