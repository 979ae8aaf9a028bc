// Responses requests into Messages requests and Messages answers into Responses objects and
// events: exact documents, the item rules, golden event streams and random split points.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "gateway/responses_ingress/responses.hpp"

namespace dorv::responses_ingress {
namespace {

// Folds success and failure into one string, so a single expected column can hold either a
// translated document or a message. A success is dumped compactly with its members in the order
// they were built, so the comparison also pins member order.
std::string request(std::string_view body) {
  auto r = responses_request_to_messages(body);
  return r ? r->dump() : "error: " + r.error().message();
}

// The opening that rows share when their body gives no usable max_output_tokens: 32000 is then
// filled in, as for the fractional 1.5 in the first row. The brace stays open on purpose, and each
// row appends the remaining members and closes it.
constexpr const char* kHead = R"({"model":"m","max_tokens":32000,"stream":false,)";

// Comparing whole documents also proves what is absent: a "top_p" of "x" or an "additional_tools"
// item must leave no trace in the output. A row for a new rule needs the full expected text, not
// just the changed member.
TEST(ResponsesRequest, TranslationTable) {
  // Ids are normalised before pairing. The call's "c 1" becomes "c_1", and the output's " c 1 " is
  // trimmed and becomes "c_1" too, so the two still meet. A call with no output after it gets an
  // error result made up for it, and arguments that are not an object, such as "[1]", turn into an
  // empty input.
  const struct {
    const char* what;
    const char* body;
    // Owns its text, unlike the two pointers above, because many rows build it at run time by
    // appending to kHead.
    std::string expected;
  } cases[] = {
      {"instructions only", R"({"model":" m ","instructions":"be brief","max_output_tokens":1.5})",
       std::string(kHead) +
           R"("system":[{"type":"text","text":"be brief"}],"messages":[{"role":"user","content":[{"type":"text","text":""}]}]})"},
      {"string input untrimmed, effort, numbers",
       R"({"model":"m","input":" hi ","max_output_tokens":4096,"temperature":1,"top_p":"x","reasoning":{"effort":" High "}})",
       R"({"model":"m","max_tokens":4096,"stream":false,"temperature":1.0,"output_config":{"effort":"high"},"messages":[{"role":"user","content":[{"type":"text","text":" hi "}]}]})"},
      {"developer first, then user; roles from parts",
       R"({"model":"m","input":[{"role":"developer","content":"D"},{"role":"user","content":"u"},{"role":"user","content":[{"type":"output_text","text":"x"}]},{"role":"tool","content":"t"}]})",
       std::string(kHead) +
           R"("system":[{"type":"text","text":"D"}],"messages":[{"role":"user","content":[{"type":"text","text":"u"}]},{"role":"assistant","content":[{"type":"text","text":"x"}]},{"role":"user","content":[{"type":"text","text":"t"}]}]})"},
      {"late developer becomes a reminder",
       R"({"model":"m","input":[{"role":"user","content":"u"},{"role":"developer","content":"D"}]})",
       std::string(kHead) +
           R"("messages":[{"role":"user","content":[{"type":"text","text":"u"},{"type":"text","text":"<system-reminder>D</system-reminder>"}]}]})"},
      {"a call and its output paired; status incomplete",
       R"({"model":"m","input":[{"type":"function_call","call_id":"c 1","name":"do it!","arguments":"{\"a\":1}"},{"type":"function_call_output","call_id":" c 1 ","output":"done","status":" INCOMPLETE "}]})",
       std::string(kHead) +
           R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c_1","name":"do_it_","input":{"a":1}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c_1","is_error":true,"content":"done"}]}]})"},
      {"an output before its call is user text; the call is repaired",
       R"({"model":"m","input":[{"type":"function_call_output","call_id":"c","output":"early"},{"type":"function_call","call_id":"c","name":"f","arguments":"[1]"}]})",
       std::string(kHead) +
           R"("messages":[{"role":"user","content":[{"type":"text","text":"early"}]},{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","is_error":true,"content":"the tool call was interrupted before a result was recorded"}]}]})"},
      {"reasoning, custom call, images, files",
       R"({"model":"m","input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"a"},{"type":"summary_text","text":"b"}],"encrypted_content":"E"},{"type":"custom_tool_call","name":"p","input":"x"},{"type":"custom_tool_call_output","call_id":"call_unknown","output":[{"type":"input_text","text":"o"}]},{"role":"user","content":[{"type":"input_image","image_url":"data:;base64,QQ"},{"type":"input_image","image_url":"data:text/plain,zz"},{"type":"input_file","file_data":"AAAA"}]},{"type":"additional_tools"}]})",
       std::string(kHead) +
           R"("messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"ab","signature":"E"},{"type":"tool_use","id":"call_unknown","name":"p","input":{"input":"x"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"call_unknown","content":[{"type":"text","text":"o"}]},{"type":"image","source":{"type":"base64","media_type":"application/octet-stream","data":"QQ"}},{"type":"image","source":{"type":"url","url":"data:text/plain,zz"}},{"type":"document","source":{"type":"base64","media_type":"application/octet-stream","data":"AAAA"}}]}]})"},
      {"tools both forms, custom, choice and parallel",
       R"({"model":"m","input":"x","tool_choice":{"type":"function","name":"a b"},"parallel_tool_calls":false,"tools":[{"type":"function","name":"a b","parameters":{"type":"object"}},{"function":{"name":"n","cache_control":{"k":1}},"cache_control":{"k":2}},{"type":"function"},{"type":"custom","name":"c"}]})",
       std::string(kHead) +
           R"("messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"tools":[{"name":"a_b","description":"","input_schema":{"type":"object"}},{"name":"n","description":"","input_schema":{"type":"object","properties":{}},"cache_control":{"k":2}},{"name":"c","description":"","input_schema":{"type":"object","properties":{"input":{"type":"string"}},"required":["input"]}}],"tool_choice":{"type":"tool","name":"a_b","disable_parallel_tool_use":true}})"},
      {"none with parallel off",
       R"({"model":"m","input":"x","tool_choice":"none","parallel_tool_calls":false,"tools":[{"name":"f"}]})",
       std::string(kHead) +
           R"("messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"tools":[{"name":"f","description":"","input_schema":{"type":"object","properties":{}}}],"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})"},
      {"only a nameless function: no tools, no choice",
       R"({"model":"m","input":"x","parallel_tool_calls":false,"tools":[{"type":"function"}]})",
       std::string(kHead) +
           R"("messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})"},
      {"empty array", "[]", "error: request body is not a JSON object"},
      {"not utf-8", "{\"model\":\"\xff\"}", "error: request body is not a JSON object"},
      {"blank model", R"({"model":"  ","tools":[1]})", "error: request is missing a model"},
      {"nothing to send", R"({"model":"m","instructions":" ","tools":[1]})",
       "error: request contains no messages"},
      {"numeric input", R"({"model":"m","input":3})", "error: request body is not a JSON object"},
      {"string item", R"({"model":"m","input":["x"]})", "error: request body is not a JSON object"},
      {"web search tool", R"({"model":"m","input":"x","tools":[{"type":"web_search"}]})",
       "error: content part `tool:web_search` has no Anthropic equivalent on this gateway"},
      {"custom without name", R"({"model":"m","input":"x","tools":[{"type":"custom"}]})",
       "error: content part `custom-tool-without-name` has no Anthropic equivalent on this "
       "gateway"},
      {"call without name", R"({"model":"m","input":[{"type":"function_call","call_id":"c"}]})",
       "error: content part `call-without-name` has no Anthropic equivalent on this gateway"},
      {"part without type", R"({"model":"m","input":[{"role":"user","content":[{"text":"x"}]}]})",
       "error: content part `item-part:` has no Anthropic equivalent on this gateway"},
      {"system image",
       R"({"model":"m","input":[{"role":"system","content":[{"type":"input_image"}]}]})",
       "error: content part `system-part:input_image` has no Anthropic equivalent on this gateway"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's label is
  // printed to tell which rule broke. The rows with "tools":[1] also fix the order of checks: the
  // missing model or missing messages is what gets reported.
  for (const auto& c : cases) EXPECT_EQ(request(c.body), c.expected) << c.what;
}

// Drops the clock value, which would differ between runs. It works on its own copy, so the
// caller's document keeps its times. A plain response has the field at the top, a stream event has
// it inside "response", and erasing an absent key does nothing.
Json without_times(Json v) {
  if (v.is_object()) {
    v.erase("created_at");
    // Erasing by key throws unless the value is an object, so this relies on "response" being an
    // object wherever it appears.
    if (v.contains("response")) v["response"].erase("created_at");
  }
  return v;
}

TEST(ResponsesAnswer, ResponseObject) {
  // Seven content entries go in and five items come out: the bare string "x" and the image are
  // dropped, while text, thinking, redacted thinking and both tool calls each become one output
  // item in their original order.
  auto r = messages_response_to_responses(
      R"({"id":"msg_1","model":"","stop_reason":" Max_Tokens ","content":["x",{"type":"image"},{"type":"text","text":"hi"},{"type":"thinking","thinking":"t","signature":"S"},{"type":"redacted_thinking","data":"D"},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"b":1,"a":2}},{"type":"tool_use","name":"x"}],"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":3,"output_tokens":7}})",
      "fb");
  ASSERT_TRUE(r);
  Json got = without_times(*r);
  EXPECT_EQ(got["id"], "msg_1");
  // The stop reason " Max_Tokens " is matched after trimming and lowercasing. It makes the answer
  // incomplete and, in the next check, supplies the reason max_output_tokens.
  EXPECT_EQ(got["status"], "incomplete");
  EXPECT_EQ(got["incomplete_details"].dump(), R"({"reason":"max_output_tokens"})");
  // The upstream model is an empty string, which counts as missing, so the fallback passed as
  // second argument is used.
  EXPECT_EQ(got["model"], "fb");
  // Input tokens are the sum of the fresh, cache-creation and cache-read counts: 10 + 5 + 3 = 18.
  // Only the 3 read from cache are reported as cached, and the total is 18 + 7 = 25.
  EXPECT_EQ(
      got["usage"].dump(),
      R"({"input_tokens":18,"input_tokens_details":{"cached_tokens":3},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":25})");
  // Must be an ASSERT: the checks below index up to out[4], which a shorter array would not have.
  ASSERT_EQ(got["output"].size(), 5u) << got.dump();
  const Json& out = got["output"];
  EXPECT_EQ(out[0]["type"], "message");
  EXPECT_EQ(out[0]["content"].dump(),
            R"([{"type":"output_text","annotations":[],"logprobs":[],"text":"hi"}])");
  EXPECT_EQ(out[1]["encrypted_content"], "S");
  // Redacted data travels in the same field as a signature, so the prefix is what tells the two
  // apart. Compare the bare "S" of the item before it.
  EXPECT_EQ(out[2]["encrypted_content"], "claude-redacted-thinking:D");
  EXPECT_EQ(out[2]["summary"].dump(), R"([{"type":"summary_text","text":""}])");
  // The arguments are a string containing JSON, not a nested object, and they keep the input's
  // member order, "b" before "a".
  EXPECT_EQ(
      out[3].dump(),
      R"({"id":"toolu_1","type":"function_call","status":"completed","call_id":"toolu_1","name":"Bash","arguments":"{\"b\":1,\"a\":2}"})");
  // This call had neither id nor input. Its call_id stays empty instead of being invented, and the
  // arguments fall back to an empty object so that they still parse.
  EXPECT_EQ(out[4]["call_id"], "");
  EXPECT_EQ(out[4]["arguments"], "{}");
  // Items without ids of their own still get distinct ids within one answer.
  std::set<std::string> ids;
  // A set folds equal ids together, so its size matches the item count only when no two items
  // share an id. That includes the call that came without one.
  for (const auto& item : out) ids.insert(item["id"].get<std::string>());
  EXPECT_EQ(ids.size(), out.size()) << out.dump();
  EXPECT_TRUE(out[1]["id"].get<std::string>().starts_with("rs_")) << out.dump();

  // An object with no members is still a valid answer: each field takes its default and a "resp_"
  // id is generated. An array, checked at the end, is refused.
  auto empty = messages_response_to_responses("{}", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)["id"].get<std::string>().starts_with("resp_"));
  // The generated id cannot be known beforehand, so it is spliced into the expected text from the
  // result itself. Everything else, including member order and explicit nulls, is compared
  // literally.
  EXPECT_EQ(
      without_times(*empty).dump(),
      R"({"id":)" + Json((*empty)["id"]).dump() +
          R"(,"object":"response","status":"completed","background":false,"error":null,"incomplete_details":null,"model":"","output":[],"parallel_tool_calls":true,"store":false,"truncation":"disabled","usage":{"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0}})");
  EXPECT_FALSE(messages_response_to_responses("[]", std::nullopt));
}

// Frames each document as one server-sent event with CRLF line ends. The event name is a
// meaningless "x", so a translation that relied on the name instead of the "type" inside the data
// would fail.
std::string sse(std::initializer_list<const char*> events) {
  std::string out;
  for (const char* e : events) out += std::string("event: x\r\ndata: ") + e + "\r\n\r\n";
  return out;
}

// Type, sequence number and output index of each event, one per line.
std::string outline(const std::vector<Json>& events) {
  std::string out;
  for (const auto& e : events) {
    out += e["type"].get<std::string>() + " " + std::to_string(e["sequence_number"].get<int>());
    // Events about the whole response carry no output index, so the column is left out for them
    // instead of being printed as zero.
    if (e.contains("output_index")) out += " @" + std::to_string(e["output_index"].get<int>());
    if (e.contains("delta")) out += " " + e["delta"].get<std::string>();
    out += "\n";
  }
  return out;
}

// Apart from the ordinary blocks, this holds a server_tool_use block that is never stopped, a JSON
// delta sent to a text block, and a text block with no deltas. The first two must produce no
// events, while the empty text must still become an item.
const std::string kStream = sse({
    R"({"type":"message_start","message":{"id":"msg_7","model":"","usage":{"input_tokens":100,"cache_read_input_tokens":20,"output_tokens":1}}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"SIG"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":"s"}})",
    R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Hi"}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"x"}})",
    R"({"type":"content_block_stop","index":2})",
    R"({"type":"content_block_start","index":3,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_stop","index":3})",
    R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"toolu_1","name":"Bash"}})",
    R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
    R"({"type":"content_block_stop","index":4})",
    R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":50}})",
    R"({"type":"message_stop"})",
});

TEST(ResponsesStream, GoldenEvents) {
  const auto events = responses_events_from_messages_sse("fb", kStream);
  // Output indexes are assigned afresh, because the ignored block would otherwise leave a gap:
  // upstream blocks 0, 2, 3 and 4 become items 0, 1, 2 and 3. Sequence numbers run from 0 to 22
  // without a hole. The signature delta causes no event of its own and shows up in the finished
  // reasoning item.
  EXPECT_EQ(outline(events),
            "response.created 0\nresponse.in_progress 1\n"
            "response.output_item.added 2 @0\nresponse.reasoning_summary_text.delta 3 @0 hm\n"
            "response.reasoning_summary_text.done 4 @0\nresponse.reasoning_summary_part.done 5 @0\n"
            "response.output_item.done 6 @0\n"
            "response.output_item.added 7 @1\nresponse.content_part.added 8 @1\n"
            "response.output_text.delta 9 @1 Hi\nresponse.output_text.done 10 @1\n"
            "response.content_part.done 11 @1\nresponse.output_item.done 12 @1\n"
            "response.output_item.added 13 @2\nresponse.content_part.added 14 @2\n"
            "response.output_text.done 15 @2\nresponse.content_part.done 16 @2\n"
            "response.output_item.done 17 @2\n"
            "response.output_item.added 18 @3\nresponse.function_call_arguments.delta 19 @3 {}\n"
            "response.function_call_arguments.done 20 @3\nresponse.output_item.done 21 @3\n"
            "response.completed 22\n");
  const Json& done = events.back()["response"];
  EXPECT_EQ(done["id"], "msg_7");
  EXPECT_EQ(done["model"], "fb");
  EXPECT_EQ(done["status"], "completed");
  // Input is 100 fresh plus 20 read from cache. The output count of 50 from message_delta replaces
  // the 1 announced at the start and is not added to it, giving a total of 170.
  EXPECT_EQ(done["usage"]["input_tokens"], 120);
  EXPECT_EQ(done["usage"]["output_tokens"], 50);
  EXPECT_EQ(done["usage"]["total_tokens"], 170);
  ASSERT_EQ(done["output"].size(), 4u);
  EXPECT_EQ(done["output"][0]["encrypted_content"], "SIG");
  // The two text items of one second keep distinct ids, so each delta names its own item.
  EXPECT_NE(done["output"][1]["id"], done["output"][2]["id"]);
  // Sequence numbers start at 0 and have no gaps, so they double as positions: events[9] is the
  // "Hi" delta and events[2] the start of the reasoning item.
  EXPECT_EQ(events[9]["item_id"], done["output"][1]["id"]);
  EXPECT_EQ(done["output"][3]["arguments"], "{}");
  // When the reasoning item is announced its signature has not arrived yet, so the field must be
  // absent here and not present with an empty value.
  EXPECT_EQ(events[2]["item"].dump().find("encrypted"), std::string::npos);

  const std::string body = responses_sse_from_messages("fb", kStream);
  // The serialised form repeats the event's type on the "event:" line and ends its lines with a
  // bare newline, although the upstream text used CRLF.
  EXPECT_TRUE(body.starts_with("event: response.created\ndata: {\"response\":{")) << body;
  EXPECT_TRUE(body.ends_with("\"type\":\"response.completed\",\"sequence_number\":22}\n\n"));
}

TEST(ResponsesStream, TerminalEvents) {
  // An empty upstream body still gives the client one terminal event. No response.created comes
  // before it, so the failure itself takes sequence number 0.
  auto one = responses_events_from_messages_sse("fb", "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["type"], "response.failed");
  EXPECT_EQ(one[0]["sequence_number"], 0);
  EXPECT_EQ(
      one[0]["response"]["error"].dump(),
      R"({"code":"server_error","message":"the upstream stream ended before the response was complete"})");
  EXPECT_EQ(one[0]["response"]["model"], "fb");
  // Neither the [DONE] marker nor the unparsable line yields an event or stops the translation.
  // The last line has no newline after it and must still be read, and its empty error object leads
  // to the default message.
  auto err = responses_events_from_messages_sse(
      "fb", "data: [DONE]\ndata: {bad\ndata: {\"type\":\"error\",\"error\":{}}");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["response"]["error"]["message"], "the upstream stream failed");
  // A stop reason can arrive without any message_start. The refusal is then reported by a lone
  // response.incomplete event, with content_filter as the reason.
  auto cut = responses_events_from_messages_sse(
      "fb", sse({R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})",
                 R"({"type":"message_stop"})"}));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["type"], "response.incomplete");
  EXPECT_EQ(cut[0]["response"]["incomplete_details"]["reason"], "content_filter");
}

// However the upstream's bytes are cut into lines' worth of pieces, the events are the same.
TEST(ResponsesStream, SplitPointsDoNotMatter) {
  const auto whole = responses_events_from_messages_sse("fb", kStream);
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(21);
  for (int round = 0; round < 30; ++round) {
    // Each round needs a fresh state, because sequence numbers and open items build up in it. The
    // envelope with the fallback model is put in before the first line is translated.
    ResponsesStreamState state;
    state.shell = new_response_envelope("fb");
    std::string carried;
    std::vector<Json> got;
    for (std::size_t at = 0; at < kStream.size();) {
      // The lower bound of 1 guarantees progress, since the loop header does not advance the
      // position itself.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 50)(rng);
      // substr stops at the end of the text. With 3 bytes left and n = 10 it yields those 3, then
      // the position passes the size and the loop ends.
      carried += kStream.substr(at, n);
      at += n;
      // One piece may finish several lines or none, so each complete line is drained and the
      // unfinished tail waits for the next piece. The "\r" before the newline stays on the line
      // and is left for the translator to handle.
      for (auto nl = carried.find('\n'); nl != std::string::npos; nl = carried.find('\n')) {
        for (auto& e : translate_stream_line(state, carried.substr(0, nl))) got.push_back(e);
        carried.erase(0, nl + 1);
      }
    }
    // Called once after the last line, so that whatever the state still holds back is included, as
    // it is in the one-shot translation.
    for (auto& e : finish_stream(state)) got.push_back(e);
    // Stops the test on a length mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(got.size(), whole.size());
    // Item ids carry the clock second (and a counter within it), which may tick between runs.
    const std::regex clock_id("\"([a-z]+)_[0-9]{9,}(_[0-9]+)?\"");
    auto same = [&](const Json& e) {
      return std::regex_replace(without_times(e).dump(), clock_id, "\"$1_<second>\"");
    };
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(same(got[i]), same(whole[i])) << round << " " << i;
  }
}

}  // namespace
}  // namespace dorv::responses_ingress
