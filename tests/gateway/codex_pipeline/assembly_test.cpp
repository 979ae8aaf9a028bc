// A collected answer assembled from relayed Messages events.
#include "gateway/codex_pipeline/assembly.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dorv::codex_pipeline {
namespace {

using Json = nlohmann::ordered_json;

// Wraps the data as one whole event. The event name "x" matches no type, so the assembler has to
// go by the "type" inside the data.
void feed(MessageAssembly& a, std::string_view data) {
  feed_messages_sse(a, "event: x\ndata: " + std::string(data) + "\n\n");
}

TEST(MessageAssembly, BlocksTextToolInputAndCounts) {
  auto a = new_turn_state();
  feed(
      a,
      R"({"type":"message_start","message":{"id":"msg_1","model":"m","usage":{"input_tokens":5}}})");
  feed(a, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // The deltas carry no index, so they go to the block opened last: "Hel" and "lo" make "Hello".
  feed(a, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})");
  feed(a, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}})");
  // A second start finishes the first block.
  feed(
      a,
      R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"c","name":"Bash","input":{}}})");
  // Neither fragment parses alone. They are joined to {"a":1}, which takes the place of the empty
  // input the block started with.
  feed(
      a,
      R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})");
  feed(a,
       R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"1}"}})");
  feed(a, R"({"type":"content_block_stop"})");
  feed(
      a,
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":3}})");
  // A negative and a fractional count are ignored, so output stays 3 and input stays 5. The empty
  // delta leaves the stop reason at "tool_use".
  feed(a, R"({"type":"message_delta","delta":{},"usage":{"output_tokens":-1,"input_tokens":1.5}})");
  // Despite its name this returns the collected answer. It leaves the state usable, as more events
  // are fed and the answer is built again below.
  const auto answer = build_codex_request(a);
  // ordered_json keeps keys in insertion order, so comparing the dump also fixes the order of the
  // fields.
  EXPECT_EQ(answer.dump(),
            R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)"
            R"({"type":"text","text":"Hello"},{"type":"tool_use","id":"c","name":"Bash",)"
            R"("input":{"a":1}}],"stop_reason":"tool_use","stop_sequence":null,)"
            R"("usage":{"input_tokens":5,"output_tokens":3}})");
  // What the upstream served from its cache is told once it is not 0.
  feed(
      a,
      R"({"type":"message_delta","delta":{},"usage":{"input_tokens":2,"cache_read_input_tokens":8}})");
  // A later valid count replaces the earlier one: input goes from 5 to 2 and is not added up to 7.
  // Output had no new value and stays 3.
  EXPECT_EQ(build_codex_request(a)["usage"].dump(),
            R"({"input_tokens":2,"output_tokens":3,"cache_read_input_tokens":8})");
}

TEST(MessageAssembly, WhatChangesNothing) {
  auto a = new_turn_state();
  // Without a "message" object there is nothing to take, so the id stays empty, as checked below.
  feed(a, R"({"type":"message_start"})");
  feed(a, "{not json");
  feed_messages_sse(a, "data: {}\n");  // no type
  feed_messages_sse(a, "data:\n");
  // Two events in one chunk: only the first counts.
  feed_messages_sse(a,
                    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"x\"}}\n\n"
                    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"y\"}}\n\n");
  // One call takes one event, so a caller has to split the stream before feeding it.
  EXPECT_EQ(a.stop_reason, "x");
  feed(a, R"({"type":"content_block_start","content_block":{"type":"tool_use","input":{}}})");
  // The lone "{" is not complete JSON and no stop follows. The built answer falls back to an empty
  // object as input.
  feed(a,
       R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})");
  const auto answer = build_codex_request(a);
  EXPECT_EQ(answer["id"], "");
  EXPECT_EQ(answer["content"][0]["input"], Json::object());
  // None of the malformed events above counts as an error; the flag waits for an event of type
  // "error".
  EXPECT_FALSE(a.error_seen);
  feed(a, R"({"type":"error","error":{"type":"overloaded_error"}})");
  EXPECT_TRUE(a.error_seen);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->type, "overloaded_error");
  // A missing message reads as an empty string, while the error itself is still recorded.
  EXPECT_EQ(a.error->message, "");
  // The lookups give an empty string for whatever is not a string at that place. The number 1 is
  // not converted, a path without its leading slash does not throw, and an array has no field "a".
  EXPECT_EQ(json_string_at(Json::parse(R"({"a":{"b":1}})"), "/a/b"), "");
  EXPECT_EQ(json_string_at(Json::parse(R"({"a":{"b":"t"}})"), "/a/b"), "t");
  EXPECT_EQ(json_string_at(Json::object(), "no-slash"), "");
  EXPECT_EQ(json_string_field(Json::array(), "a"), "");
}

}  // namespace
}  // namespace dorv::codex_pipeline
