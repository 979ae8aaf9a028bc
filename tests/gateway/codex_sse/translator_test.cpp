// The Codex stream translator: golden Messages event streams for text, tool calls, reasoning,
// usage and errors, the function-call slot keys, the tool ids and names, the stop reasons, and
// streams cut at random points that must give the same events as the whole.
#include "gateway/codex_sse/translator.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"

namespace dorv::codex_sse {
namespace {

using Json = nlohmann::ordered_json;

// Builds an event without an "event:" line, so the translator has to take the type from the JSON.
// The data must be on one line, as a line break would end the field.
std::string sse(std::string_view data) {
  return "data: " + std::string(data) + "\n\n";
}

// The translation of a whole upstream body fed in the given chunks, then finished as the relay
// does: the closing events only when the stream ended without a terminal event.
std::string translate_chunks(const std::vector<std::string>& chunks,
                             std::unordered_map<std::string, std::string> names = {}) {
  // One translator lives through all chunks, because open blocks, call slots and the next block
  // index carry over from event to event. names maps the upstream's tool names to those the client
  // knows.
  auto t = new_translator("gpt-test", "msg_1", std::move(names));
  SseLineBuffer buffer;
  std::string out;
  // One upstream event can give no frame, one or several, and they are joined in the order
  // returned. The lambda changes t and out through references.
  const auto take = [&](const std::vector<SseEvent>& events) {
    for (const auto& e : events)
      for (const auto& f : translate_event(t, e)) out += f;
  };
  for (const auto& c : chunks) take(buffer.feed_bytes(c));
  // Must come after the last chunk: it gives out an event still waiting for its blank line.
  take(buffer.flush_pending());
  return out;
}
std::string translate(const std::string& body,
                      std::unordered_map<std::string, std::string> names = {}) {
  return translate_chunks({body}, std::move(names));
}

// The event objects of a translated stream, each checked to be written as the Part fixes it.
std::vector<Json> events_of(const std::string& text) {
  // A frame is an "event: " line, a "data: " line and a blank line. The text is cut at each blank
  // line, which is sound because JSON escapes line breaks inside strings. The checks are EXPECT
  // and not ASSERT, since ASSERT needs a function that returns void.
  std::vector<Json> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find("\n\n", at);
    EXPECT_NE(end, std::string::npos);
    const std::string frame = text.substr(at, end - at);
    at = end + 2;
    const auto nl = frame.find('\n');
    // 7 is the length of "event: ". Below, nl + 7 skips the line break and the 6 bytes of "data:
    // ".
    const std::string name = frame.substr(7, nl - 7);
    EXPECT_TRUE(frame.starts_with("event: ")) << frame;
    EXPECT_EQ(frame.substr(nl + 1, 6), "data: ") << frame;
    Json data = Json::parse(frame.substr(nl + 7));
    // The name on the event line has to repeat the type in the data, since clients may go by
    // either.
    EXPECT_EQ(data["type"], name);
    EXPECT_EQ(data.dump(), frame.substr(nl + 7));  // compact, keys in their order
    out.push_back(std::move(data));
  }
  return out;
}

// Reduces each event to a label, adding the type of its block or delta, as in
// "content_block_delta:text_delta". A message_delta has a delta without a type and stays plain, so
// the tests can compare sequences without the contents.
std::vector<std::string> types_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string t = e["type"];
    if (e.contains("content_block")) t += ":" + e["content_block"]["type"].get<std::string>();
    if (e.contains("delta") && e["delta"].contains("type"))
      t += ":" + e["delta"]["type"].get<std::string>();
    out.push_back(std::move(t));
  }
  return out;
}

// The whole text comes twice, in the deltas and again in the done item, and must be written once.
// The response names another model than the translator was given, and the closing [DONE] is not
// JSON.
const std::string kText =
    sse(R"({"type":"response.created","response":{"model":"upstream-model"}})") +
    sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})") +
    sse(R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"Hel"})") +
    sse(R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"lo é"})") +
    sse(R"({"type":"response.output_text.done","output_index":0,"content_index":0})") +
    sse(R"({"type":"response.content_part.done","output_index":0,"content_index":0})") +
    sse(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":"Hello é"}]}})") +
    sse(R"({"type":"response.completed","response":{"usage":{"input_tokens":1000,"output_tokens":7,"input_tokens_details":{"cached_tokens":800}}}})") +
    "data: [DONE]\n\n";

TEST(CodexStreamTranslator, GoldenTextStream) {
  // Compares every byte. The model is the one given to new_translator, not the upstream's. The
  // client's input_tokens leave out the cache, so 1000 with 800 cached becomes 200 plus
  // cache_read_input_tokens 800. The é is written as its two UTF-8 bytes and not escaped.
  EXPECT_EQ(
      translate(kText),
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
      "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"gpt-test\",\"content\":[],"
      "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,"
      "\"output_tokens\":0}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"lo \xC3\xA9\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"input_tokens\":200,\"output_tokens\":7,"
      "\"cache_read_input_tokens\":800}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

TEST(CodexStreamTranslator, RandomSplitPointsGiveTheWholeStreamsEvents) {
  // A tool call to go with the text stream. Its terminal event has CRLF line ends and names its
  // type only on the event line, so a cut can also fall between CR and LF or inside that name.
  const std::string tools =
      sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"Bash"}})") +
      sse(R"({"type":"response.function_call_arguments.delta","output_index":0,"item_id":"fc_1","delta":"{\"cmd\":"})") +
      sse(R"({"type":"response.function_call_arguments.delta","output_index":0,"item_id":"fc_1","delta":"\"ls\"}"})") +
      sse(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"Bash","arguments":"{\"cmd\":\"ls\"}"}})") +
      "event: response.completed\r\ndata: {\"response\":{}}\r\n\r\n";
  // The fixed seed repeats the same cuts on every run, so a failing round can be reproduced.
  std::mt19937 rng(104);
  for (const std::string* body : {&kText, &tools}) {
    const auto whole = translate(*body);
    // Without this, two empty translations would compare equal and the rounds would prove nothing.
    ASSERT_FALSE(whole.empty());
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string> chunks;
      std::size_t at = 0;
      while (at < body->size()) {
        // Pieces of 1 to 12 bytes also cut inside é and inside the field names. substr shortens
        // the last piece to what is left, while at may step past the end and so finish the loop.
        const auto n = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
        chunks.push_back(body->substr(at, n));
        at += n;
      }
      // Stops at the first differing round, as the later ones would mostly repeat the same long
      // output.
      ASSERT_EQ(translate_chunks(chunks), whole) << "round " << round;
    }
  }
}

TEST(CodexStreamTranslator, FunctionCallsThroughTheirSlots) {
  // Named at once: the block starts at the added item, each delta is one input delta, the done
  // sends nothing more and stops it; the upstream's end_turn becomes tool_use.
  {
    // The events name the call in different ways: one delta by item_id, the next by output_index.
    // Both must reach the slot opened by the added item, which knows both keys, or the arguments
    // would be torn apart.
    const auto e = events_of(translate(
        sse(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"Bash","arguments":""}})") +
        sse(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"a\":"})") +
        sse(R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"1}"})") +
        sse(R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":"{\"a\":1}"})") +
        sse(R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"Bash","arguments":"{\"a\":1}"}})") +
        sse(R"({"type":"response.completed","response":{"stop_reason":"end_turn"}})")));
    EXPECT_EQ(types_of(e),
              (std::vector<std::string>{"message_start", "content_block_start:tool_use",
                                        "content_block_delta:input_json_delta",
                                        "content_block_delta:input_json_delta",
                                        "content_block_stop", "message_delta", "message_stop"}));
    // The block takes the call_id and not the item's id "fc_1", as the client's tool result has to
    // refer to the call. The input starts empty because the arguments follow as deltas.
    EXPECT_EQ(e[1]["content_block"].dump(),
              R"({"type":"tool_use","id":"call_1","name":"Bash","input":{}})");
    // Each fragment is passed on as it came, without waiting for valid JSON.
    EXPECT_EQ(e[2]["delta"]["partial_json"], "{\"a\":");
    EXPECT_EQ(e[3]["delta"]["partial_json"], "1}");
    EXPECT_EQ(e[5]["delta"]["stop_reason"], "tool_use");
  }
  // The name comes only with the done item: nothing until then, then all arguments in one delta.
  {
    // Both deltas come before any item and are found by item_id alone. The done item has no
    // arguments, so what is sent are the collected fragments, "{\"b\"" and ":2}", joined.
    const auto e = events_of(translate(
        sse(R"({"type":"response.function_call_arguments.delta","item_id":"fc_2","delta":"{\"b\""})") +
            sse(R"({"type":"response.function_call_arguments.delta","item_id":"fc_2","delta":":2}"})") +
            sse(R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_2","call_id":"call_2","name":"mcp__srv__tool_a1b2"}})") +
            sse(R"({"type":"response.completed","response":{}})"),
        {{"mcp__srv__tool_a1b2", "mcp__srv__the_long_original_name"}}));
    EXPECT_EQ(types_of(e),
              (std::vector<std::string>{"message_start", "content_block_start:tool_use",
                                        "content_block_delta:input_json_delta",
                                        "content_block_stop", "message_delta", "message_stop"}));
    // The upstream knows the tool by a shortened name, and the map given to the translator turns
    // it back. A name without an entry, such as "Bash" above, passes unchanged.
    EXPECT_EQ(e[1]["content_block"]["name"], "mcp__srv__the_long_original_name");
    EXPECT_EQ(e[2]["delta"]["partial_json"], "{\"b\":2}");
  }
  // Two calls told apart by their keys; a late delta of a stopped call writes nothing.
  {
    // Both blocks are open at once: a has index 0 and b index 1. Call b gets its arguments and is
    // done first, and call a gets no done item at all.
    const auto e = events_of(translate(
        sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"a","call_id":"ca","name":"A"}})") +
        sse(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"b","call_id":"cb","name":"B"}})") +
        sse(R"({"type":"response.function_call_arguments.delta","item_id":"b","delta":"{}"})") +
        sse(R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","id":"b","call_id":"cb","name":"B","arguments":"{}"}})") +
        sse(R"({"type":"response.function_call_arguments.delta","item_id":"b","delta":"late"})") +
        sse(R"({"type":"response.completed","response":{}})")));
    EXPECT_EQ(types_of(e),
              (std::vector<std::string>{
                  "message_start", "content_block_start:tool_use", "content_block_start:tool_use",
                  "content_block_delta:input_json_delta", "content_block_stop",
                  "content_block_stop", "message_delta", "message_stop"}));
    // Events 3 and 4 are the delta and the stop of b, so they carry its index although a was
    // opened first.
    EXPECT_EQ(e[3]["index"], 1);
    EXPECT_EQ(e[4]["index"], 1);
    // The terminal event stops what is still open, here block 0, before message_delta.
    EXPECT_EQ(e[5]["index"], 0);
  }
}

TEST(CodexStreamTranslator, ToolIdsFromCallIds) {
  // Sends one added item with the given call id and returns the id the client sees. Event 0 is
  // message_start and event 1 the block's start; at() throws if that is missing. The JSON is built
  // from values so that the id gets escaped properly.
  const auto id_of = [](const std::string& call_id) {
    const auto e = events_of(translate(
        sse(Json{{"type", "response.output_item.added"},
                 {"item", {{"type", "function_call"}, {"call_id", call_id}, {"name", "T"}}}}
                .dump())));
    return e.at(1)["content_block"]["id"].get<std::string>();
  };
  const std::string long_id(70, 'a');
  // An id is at most 64 characters long. The 70 letters are cut to 47, then come "_" and 16 hex
  // digits: 47 + 1 + 16 = 64.
  const auto clamped = id_of(long_id);
  EXPECT_EQ(clamped.size(), 64u);
  EXPECT_EQ(clamped.substr(0, 48), std::string(47, 'a') + "_");
  // The dot is not allowed and becomes "_". The digits come from the SHA-256 of the id before the
  // change, so "abcd.fghij" stays apart from a call whose id really is "abcd_fghij".
  EXPECT_EQ(
      id_of("abcd.fghij"),
      "abcd_fghij_" + common::sha256::to_hex(common::sha256::digest("abcd.fghij")).substr(0, 16));
  // An id that is short enough and has only allowed characters is kept as it is, without a hash.
  EXPECT_EQ(id_of("call_ok-1"), "call_ok-1");
}

TEST(CodexStreamTranslator, ThinkingFromReasoningSummaries) {
  // Two summary parts and the encrypted content: one block, "\n\n" between the parts, the
  // signature before its stop; the text that follows opens its own block.
  {
    // The first part.added writes nothing, since there is no text to separate yet. The second one
    // writes the separator as a delta of its own, which is why three thinking deltas come from two
    // texts.
    const auto e = events_of(translate(
        sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning"}})") +
        sse(R"({"type":"response.reasoning_summary_part.added","output_index":0,"summary_index":0})") +
        sse(R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"first"})") +
        sse(R"({"type":"response.reasoning_summary_part.added","output_index":0,"summary_index":1})") +
        sse(R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"second"})") +
        sse(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","encrypted_content":"gAAAAsig"}})") +
        sse(R"({"type":"response.output_text.delta","output_index":1,"delta":"ok"})") +
        sse(R"({"type":"response.completed","response":{}})")));
    EXPECT_EQ(
        types_of(e),
        (std::vector<std::string>{
            "message_start", "content_block_start:thinking", "content_block_delta:thinking_delta",
            "content_block_delta:thinking_delta", "content_block_delta:thinking_delta",
            "content_block_delta:signature_delta", "content_block_stop", "content_block_start:text",
            "content_block_delta:text_delta", "content_block_stop", "message_delta",
            "message_stop"}));
    EXPECT_EQ(e[1]["content_block"].dump(), R"({"type":"thinking","thinking":""})");
    EXPECT_EQ(e[2]["delta"]["thinking"], "first");
    EXPECT_EQ(e[3]["delta"]["thinking"], "\n\n");
    EXPECT_EQ(e[4]["delta"]["thinking"], "second");
    // The encrypted content goes into the signature unchanged.
    EXPECT_EQ(e[5]["delta"]["signature"], "gAAAAsig");
    // The thinking block used index 0 and is stopped, so the text gets the next one. It has no
    // added item before it: the first delta opens the block.
    EXPECT_EQ(e[7]["index"], 1);
  }
  // Encrypted content without a summary: an empty thinking block with its signature.
  {
    const auto e = events_of(translate(sse(
        R"({"type":"response.output_item.done","item":{"type":"reasoning","encrypted_content":"gAAAAx"}})")));
    // No thinking_delta is expected, as there is no summary text; the signature follows the start
    // directly.
    EXPECT_EQ(types_of(e), (std::vector<std::string>{"content_block_start:thinking",
                                                     "content_block_delta:signature_delta",
                                                     "content_block_stop"}));
  }
}

TEST(CodexStreamTranslator, StopReasonsAndUsage) {
  struct Case {
    // The only event of the body, so the stop reason and the usage come from it alone.
    const char* terminal;
    const char* stop;
    const char* usage;
  };
  // An incomplete response without details counts as max_tokens, and content_filter becomes
  // refusal. A stop reason the client knows, such as pause_turn, is passed on, while an unknown
  // one becomes end_turn. In the usage, a cached count of 0 leaves the cache key out. When 12 are
  // cached of only 10 input tokens, the uncached part stops at 0 instead of wrapping below it.
  const std::vector<Case> cases = {
      {R"({"type":"response.incomplete","response":{}})", "max_tokens",
       R"({"input_tokens":0,"output_tokens":0})"},
      {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
       "max_tokens", R"({"input_tokens":0,"output_tokens":0})"},
      {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})",
       "refusal", R"({"input_tokens":0,"output_tokens":0})"},
      {R"({"type":"response.completed","response":{"stop_reason":"pause_turn"}})", "pause_turn",
       R"({"input_tokens":0,"output_tokens":0})"},
      {R"({"type":"response.completed","response":{"stop_reason":"something new"}})", "end_turn",
       R"({"input_tokens":0,"output_tokens":0})"},
      {R"({"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":3,"input_tokens_details":{"cached_tokens":0}}}})",
       "end_turn", R"({"input_tokens":10,"output_tokens":3})"},
      {R"({"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":3,"input_tokens_details":{"cached_tokens":12}}}})",
       "end_turn", R"({"input_tokens":0,"output_tokens":3,"cache_read_input_tokens":12})"},
  };
  for (const auto& c : cases) {
    // A response with no output at all: start, delta and stop.
    const auto e = events_of(translate(sse(c.terminal)));
    // Even a lone terminal event brings message_start first. The assert also guards the reads of
    // e[1] below.
    ASSERT_EQ(types_of(e),
              (std::vector<std::string>{"message_start", "message_delta", "message_stop"}))
        << c.terminal;
    EXPECT_EQ(e[1]["delta"]["stop_reason"], c.stop) << c.terminal;
    EXPECT_EQ(e[1]["usage"].dump(), c.usage) << c.terminal;
  }
}

TEST(CodexStreamTranslator, ErrorsEndTheStream) {
  // Before any content: only the error event.
  {
    // Calls the translator directly, without the line buffer, to see the state it keeps after the
    // error.
    auto t = new_translator("m", "msg", {});
    const auto out = translate_event(
        t, SseEvent{R"({"type":"error","code":"invalid_api_key","message":"bad key"})", {}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].starts_with("event: error\n")) << out[0];
    // error_seen tells that the stream failed and finished that it has ended. Both are set by the
    // same event, so a caller can tell a failure from a normal end.
    EXPECT_TRUE(t.error_seen);
    EXPECT_TRUE(t.finished);
    // Once finished, neither a late terminal event nor finish_events writes anything, so the
    // client does not get message_stop after an error.
    EXPECT_TRUE(translate_event(t, SseEvent{R"({"type":"response.completed"})", {}}).empty());
    EXPECT_TRUE(finish_events(t).empty());
  }
  // After text: its block stops, then the error; nothing after.
  const auto e = events_of(
      translate(sse(R"({"type":"response.output_text.delta","delta":"par"})") +
                sse(R"({"type":"response.failed","response":{"error":{"code":"server_error"}}})") +
                sse(R"({"type":"response.output_text.delta","delta":"tial"})") +
                sse(R"({"type":"response.completed","response":{}})")));
  // The text "tial" and the completed event come after the failure and leave no trace: "error" is
  // last, without message_delta or message_stop.
  EXPECT_EQ(types_of(e), (std::vector<std::string>{"message_start", "content_block_start:text",
                                                   "content_block_delta:text_delta",
                                                   "content_block_stop", "error"}));
  // A stream that broke off (null error) stops the open thinking block first.
  auto t = new_translator("m", "msg", {});
  (void)translate_event(t, SseEvent{R"({"type":"response.reasoning_text.delta","delta":"x"})", {}});
  // Holds the frames from error_events only; those of the delta before were dropped, so the list
  // starts with the stop of the open block.
  std::string rest;
  for (const auto& f : error_events(t, Json())) rest += f;
  EXPECT_EQ(types_of(events_of(rest)), (std::vector<std::string>{"content_block_stop", "error"}));
}

TEST(CodexStreamTranslator, CompleteMessagesWithoutDeltasAndIgnoredInput) {
  // The comment, [DONE], the text that is no JSON and the object without a type give no frames and
  // do not end the stream. The first event that counts is response.created, whose data is empty.
  const auto e = events_of(translate(
      ": a comment\n\n" + std::string("data: [DONE]\n\n") + sse("not json") +
      sse(R"({"no_type":true})") +
      "event: response.created\ndata: {}\n\n" +  // the event name stands in for the type
      sse(R"({"type":"response.output_item.done","item":{"type":"message","content":[{"type":"output_text","text":"one"},{"text":null},{"type":"output_text","text":" two"}]}})") +
      sse(R"({"type":"response.output_item.done","item":{"type":"message","content":[{"type":"output_text","text":"again"}]}})") +
      sse(R"({"type":"response.completed","response":{}})")));
  EXPECT_EQ(types_of(e),
            (std::vector<std::string>{"message_start", "content_block_start:text",
                                      "content_block_delta:text_delta", "content_block_stop",
                                      "content_block_start:text", "content_block_delta:text_delta",
                                      "content_block_stop", "message_delta", "message_stop"}));
  // With no deltas before it, the done item supplies the text. Its parts are joined into one
  // delta, and the part whose text is null is skipped.
  EXPECT_EQ(e[2]["delta"]["text"], "one two");
  // The second complete message opens a block of its own instead of writing on a stopped one.
  EXPECT_EQ(e[4]["index"], 1);
  EXPECT_EQ(e[5]["index"], 1);
}

}  // namespace
}  // namespace dorv::codex_sse
