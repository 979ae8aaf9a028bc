/*
 * Checks that tool outputs whose call is gone are turned into plain user messages, and that a
 * request's fields are summed up by presence. The repair edits the input list in place and returns
 * how many items it rewrote. A call counts as present when it stands in the same input or in the
 * history passed beside it. The helpers build the lists from JSON text and read back the rewritten
 * message.
 */
#include "gateway/codex_pipeline/repair.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace dorv::codex_pipeline;
using OJson = nlohmann::ordered_json;

// Copies the elements of a JSON array into the vector the repair works on. Text that does not
// parse throws and fails the test.
std::vector<OJson> items(const char* json) {
  std::vector<OJson> out;
  for (auto& v : OJson::parse(json)) out.push_back(v);
  return out;
}

// Fits rewritten items only: on a const value, [] with a missing key is undefined, so the item
// must already have the message shape.
std::string text_of(const OJson& message) {
  return message["content"][0]["text"];
}

TEST(CodexInputRepair, OnlyOrphanedOutputsAreRewritten) {
  auto in = items(R"([{"type":"function_call","call_id":"a"},
                      {"type":"function_call_output","call_id":"a","output":"ok"},
                      {"type":"function_call_output","call_id":"b","output":"late"}])");
  // A copy taken before the call, because the repair changes the list itself.
  const auto answered = in[1];
  EXPECT_EQ(pair_function_call_outputs(in, {}), 1u);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[1], answered);
  EXPECT_EQ(
      in[2].dump(),
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"[tool result for call b; the call itself was elided by history compaction]: late"}]})");
}

TEST(CodexInputRepair, IdsAndOutputsOfEveryShape) {
  auto history = items(R"([{"type":"function_call","call_id":"h"}])");
  // Four shapes: no call_id, an empty call_id with an object as output, an id whose call is in the
  // history, and an item that is no output. The first two are rewritten, hence 2. A missing id
  // reads "unknown", an empty one stays empty, and the object is written as compact JSON.
  auto in = items(R"([{"type":"function_call_output","output":"x"},
                      {"type":"function_call_output","call_id":"","output":{"k": [1, 2]}},
                      {"type":"function_call_output","call_id":"h"},
                      {"type":"message","role":"user"}])");
  EXPECT_EQ(pair_function_call_outputs(in, history), 2u);
  EXPECT_EQ(text_of(in[0]),
            "[tool result for call unknown; the call itself was elided by history compaction]: x");
  EXPECT_EQ(text_of(in[1]),
            "[tool result for call ; the call itself was elided by history compaction]: "
            R"({"k":[1,2]})");
  EXPECT_EQ(item_kind(in[2]), "function_call_output") << "answered by the history";
  // With no call anywhere every output is an orphan.
  auto lone = items(R"([{"type":"function_call_output","call_id":"h","output":"y"}])");
  EXPECT_EQ(pair_function_call_outputs(lone, {}), 1u);
  EXPECT_EQ(item_kind(lone[0]), "message");
}

TEST(CodexRequestSummary, FlagsFollowThePresentFields) {
  dorv::messages_api::ResponsesRequest r;
  auto s = summarize_request_fields(r);
  // The default request already lists 12 names, so the list does not depend on which fields are
  // set.
  EXPECT_EQ(s["top_level_fields"].size(), 12u);
  EXPECT_EQ(s["tool_count"], 0);
  for (const char* k : {"has_instructions", "has_tool_choice", "has_reasoning",
                        "has_prompt_cache_key", "has_service_tier"})
    EXPECT_EQ(s[k], false) << k;
  // The flags ask whether a field is present, not what it holds, so an empty string turns
  // has_instructions on. The next line fills tools with two default entries to be counted.
  r.instructions = "";
  r.tools.emplace(2);
  s = summarize_request_fields(r);
  EXPECT_EQ(s["has_instructions"], true);
  EXPECT_EQ(s["tool_count"], 2);
}

}  // namespace
