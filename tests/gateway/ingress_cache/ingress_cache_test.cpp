// Prompt-cache breakpoints on Messages requests from clients that place none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway/ingress_cache.hpp"

namespace dorv::ingress_cache {
namespace {

using Json = nlohmann::ordered_json;
// Parsed before it is compared, so the check is on the whole value: a breakpoint carrying an extra
// member such as a ttl would not be equal to it.
constexpr const char* kMark = R"({"type":"ephemeral"})";

// Returns a fresh value per call, so a test can edit its copy freely. The sizes differ on purpose
// for the checks: two tools, three system blocks and a first user turn of two blocks let a test
// tell the last element from the ones before it.
Json full_request() {
  return Json::parse(R"({
    "model":"m",
    "tools":[{"name":"a"},{"name":"b"}],
    "system":[{"type":"text","text":"1"},{"type":"text","text":"2"},{"type":"text","text":"3"}],
    "messages":[
      {"role":"user","content":[{"type":"text","text":"q1"},{"type":"text","text":"q1b"}]},
      {"role":"assistant","content":[{"type":"text","text":"a1"}]},
      {"role":"user","content":[{"type":"text","text":"q2"}]}]})");
}

// The message breakpoint goes on the user turn before the newest one. Here the newest is index 2,
// the assistant at index 1 is passed over, and the marker lands on index 0, on its last block
// (index 1).
TEST(IngressCache, ThreeBreakpointsAndTheNewestTurnUnmarked) {
  Json r = full_request();
  add_cache_breakpoints(r);
  const Json mark = Json::parse(kMark);
  EXPECT_FALSE(r["tools"][0].contains("cache_control"));
  EXPECT_EQ(r["tools"][1]["cache_control"], mark);
  EXPECT_FALSE(r["system"][1].contains("cache_control"));
  EXPECT_EQ(r["system"][2]["cache_control"], mark);
  EXPECT_FALSE(r["messages"][0]["content"][0].contains("cache_control"));
  EXPECT_EQ(r["messages"][0]["content"][1]["cache_control"], mark);
  EXPECT_FALSE(r["messages"][1]["content"][0].contains("cache_control"));
  EXPECT_FALSE(r["messages"][2]["content"][0].contains("cache_control"));
  // Member order is kept: the marker is the block's last member.
  EXPECT_EQ(r["tools"][1].dump(), R"({"name":"b","cache_control":{"type":"ephemeral"}})");
}

// One marker found in any of these places turns the whole call into a no-op, including for the
// tools and system blocks that would otherwise be marked.
TEST(IngressCache, AClientsOwnMarkerAnywhereLeavesTheRequestUntouched) {
  const std::vector<std::pair<const char*, const char*>> places = {
      {"/tools/0", "tool"},
      {"/system/1", "system block"},
      {"/messages/1/content/0", "assistant block"},
      {"/messages/2/content/0", "newest user block"},
  };
  for (const auto& [pointer, what] : places) {
    Json r = full_request();
    // The ttl makes this marker differ from the plain one, so replacing it would show in the
    // comparison. The copy below is taken after this edit, since the marker is part of what must
    // survive.
    r[Json::json_pointer(pointer)]["cache_control"] = Json{{"type", "ephemeral"}, {"ttl", "1h"}};
    const Json before = r;
    add_cache_breakpoints(r);
    EXPECT_EQ(r, before) << what;
  }
  // Inside a tool_result's content, one level down (and further, by the same rule).
  Json r = full_request();
  // The marker sits two tool_result levels below the message's own block, so a search that stopped
  // after one level would miss it and add breakpoints.
  r["messages"][2]["content"] = Json::parse(
      R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_result","content":[)"
      R"({"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]}]}])");
  const Json before = r;
  add_cache_breakpoints(r);
  EXPECT_EQ(r, before);
}

TEST(IngressCache, PlacesThatCannotCarryAMarker) {
  // One user message: only tools and system.
  Json one = full_request();
  // The only user turn is also the newest, which stays unmarked, so no message qualifies.
  one["messages"] = Json::parse(R"([{"role":"user","content":[{"type":"text","text":"q"}]}])");
  add_cache_breakpoints(one);
  EXPECT_TRUE(one["tools"][1].contains("cache_control"));
  EXPECT_TRUE(one["system"][2].contains("cache_control"));
  EXPECT_FALSE(one["messages"][0]["content"][0].contains("cache_control"));

  // A string system and a string previous turn get nothing; the tools still do.
  Json strings = full_request();
  // A marker is a member of a block object, and a plain string has no such object; the string must
  // not be turned into a block list to make room.
  strings["system"] = "be brief";
  strings["messages"][0]["content"] = "q1";
  add_cache_breakpoints(strings);
  EXPECT_EQ(strings["system"], "be brief");
  EXPECT_EQ(strings["messages"][0]["content"], "q1");
  EXPECT_TRUE(strings["tools"][1].contains("cache_control"));

  // No previous user turn before the newest one: an assistant opening the conversation.
  Json opened = full_request();
  opened["messages"] =
      Json::parse(R"([{"role":"assistant","content":[{"type":"text","text":"hi"}]},)"
                  R"({"role":"user","content":[{"type":"text","text":"q"}]}])");
  add_cache_breakpoints(opened);
  EXPECT_FALSE(opened["messages"][0]["content"][0].contains("cache_control"));
  EXPECT_FALSE(opened["messages"][1]["content"][0].contains("cache_control"));

  // Empty arrays, missing members and a request that is not an object change nothing.
  Json bare = Json::parse(R"({"model":"m","tools":[],"system":[],"messages":[]})");
  const Json bare_before = bare;
  add_cache_breakpoints(bare);
  EXPECT_EQ(bare, bare_before);
  // A non-object must be returned as it was, without an exception from member access.
  Json text = "not a request";
  add_cache_breakpoints(text);
  EXPECT_EQ(text, "not a request");
}

// The argument is a list of blocks, so a bare object counts as unmarked even with the member.
// Presence decides, not the value: null counts. Nested content is searched only under a
// tool_result; the same content under a text block is ignored.
TEST(IngressCache, DetectingMarkers) {
  EXPECT_FALSE(has_cache_control(Json::parse("[]")));
  EXPECT_FALSE(has_cache_control(Json::parse(R"({"cache_control":1})")));
  EXPECT_TRUE(has_cache_control(Json::parse(R"([{"x":1},{"cache_control":null}])")));
  EXPECT_TRUE(has_cache_control(
      Json::parse(R"([{"type":"tool_result","content":[{"cache_control":{}}]}])")));
  EXPECT_FALSE(
      has_cache_control(Json::parse(R"([{"type":"text","content":[{"cache_control":{}}]}])")));
  EXPECT_FALSE(has_cache_control(Json::parse(R"([{"type":"tool_result","content":"s"}])")));
}

}  // namespace
}  // namespace dorv::ingress_cache
