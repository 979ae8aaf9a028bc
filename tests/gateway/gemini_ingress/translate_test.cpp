// The Gemini upstream translation both ways: Messages requests into Gemini requests (contents,
// calls and results, reminders, declarations, calling modes, generation settings), and Gemini
// answers, whole and streamed, into Messages responses and events; streams split anywhere give
// the same events.
#include "gateway/gemini_ingress/translate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dorv::gemini_ingress {
namespace {

std::string compact(const Json& v) {
  return v.dump();
}

// The contents of a request holding these messages.
std::string contents_of(std::string_view messages) {
  ToolUseIndex index;
  auto c = messages_to_gemini_contents(index, Json::parse(messages));
  if (!c) return "error: " + c.error().message();
  return compact(Json(*c));
}

TEST(GeminiUpstreamContents, ConversationShapes) {
  struct Case {
    const char* messages;
    const char* contents;
  };
  const Case cases[] = {
      // Results follow the order of the calls; the text moves before them.
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"a","input":{}},
           {"type":"tool_use","id":"B","name":"b","input":{"x":1}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"B","content":"rb"},
           {"type":"tool_result","tool_use_id":"A","content":"ra"},{"type":"text","text":"go"}]}])",
       R"([{"role":"model","parts":[{"functionCall":{"name":"a","args":{},"id":"A"}},{"functionCall":{"name":"b","args":{"x":1},"id":"B"}}]},)"
       R"({"role":"user","parts":[{"text":"go"},{"functionResponse":{"id":"A","name":"a","response":{"result":"ra"}}},{"functionResponse":{"id":"B","name":"b","response":{"result":"rb"}}}]}])"},
      // Three results for two calls keep their order; the text still moves first.
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"A","name":"a"},{"type":"tool_use","id":"B","name":"b"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"B"},{"type":"tool_result","tool_use_id":"A"},
           {"type":"tool_result","tool_use_id":"search-7"},{"type":"text","text":"t"}]}])",
       R"([{"role":"model","parts":[{"functionCall":{"name":"a","args":{},"id":"A"}},{"functionCall":{"name":"b","args":{},"id":"B"}}]},)"
       R"({"role":"user","parts":[{"text":"t"},{"functionResponse":{"id":"B","name":"b","response":{"result":""}}},{"functionResponse":{"id":"A","name":"a","response":{"result":""}}},{"functionResponse":{"id":"search-7","name":"search","response":{"result":""}}}]}])"},
      // Names of results whose call is unknown come from the id.
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"-7"},{"type":"tool_result","tool_use_id":"abc"},
           {"type":"tool_result","tool_use_id":"get.weather-2","content":{"k":1}},{"type":"tool_result","tool_use_id":5}]}])",
       R"([{"role":"user","parts":[{"functionResponse":{"id":"-7","name":"-7","response":{"result":""}}},{"functionResponse":{"id":"abc","name":"abc","response":{"result":""}}},{"functionResponse":{"id":"get.weather-2","name":"get_weather","response":{"result":{"k":1}}}}]}])"},
      // Result contents: one block itself, two as a list, an image as inline data after it.
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":[{"type":"text","text":"ok"}]},
           {"type":"tool_result","tool_use_id":"y","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
           {"type":"tool_result","tool_use_id":"z","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}}]}]}])",
       R"([{"role":"user","parts":[{"functionResponse":{"id":"x","name":"x","response":{"result":{"type":"text","text":"ok"}}}},)"
       R"({"functionResponse":{"id":"y","name":"y","response":{"result":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}},)"
       R"({"functionResponse":{"id":"z","name":"z","response":{"result":""}}},{"inline_data":{"mime_type":"image/png","data":"QQ=="}}]}])"},
      // A blank user message adds nothing; a system message between two users joins them.
      {R"([{"role":"user","content":"   "},{"role":"user","content":"one"},{"role":"system","content":"rule"},{"role":"user","content":"two"}])",
       R"([{"role":"user","parts":[{"text":"one"},{"text":"<system-reminder>\nrule\n</system-reminder>"},{"text":"two"}]}])"},
      // System and developer in a row: two reminders; empty texts dropped from a reminder.
      {R"([{"role":"system","content":"a"},{"role":"developer","content":[{"type":"text","text":""},{"type":"text","text":"x"},{"type":"image"}]}])",
       R"([{"role":"user","parts":[{"text":"<system-reminder>\na\n</system-reminder>"},{"text":"<system-reminder>\nx\n</system-reminder>"}]}])"},
      // A trailing unanswered call is left out; a trailing text stays.
      {R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_use","id":"c","name":"n","input":null}]}])",
       R"([{"role":"user","parts":[{"text":"q"}]}])"},
      {R"([{"role":"user","content":"q"},{"role":"assistant","content":"done"}])",
       R"([{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"text":"done"}]}])"},
      // Two assistant messages stay two entries; both calls are pending for the next user.
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"1","name":"a"}]},{"role":"assistant","content":[{"type":"tool_use","id":"2","name":"b"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"2"},{"type":"tool_result","tool_use_id":"1"}]}])",
       R"([{"role":"model","parts":[{"functionCall":{"name":"a","args":{},"id":"1"}}]},{"role":"model","parts":[{"functionCall":{"name":"b","args":{},"id":"2"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"id":"1","name":"a","response":{"result":""}}},{"functionResponse":{"id":"2","name":"b","response":{"result":""}}}]}])"},
      // A number role is skipped; a "tool" message is a user entry that leaves the calls pending.
      {R"([{"role":7,"content":"x"},{"role":"assistant","content":[{"type":"tool_use","id":"1","name":"a"},{"type":"tool_use","id":"2","name":"b"}]},
          {"role":"tool","content":[{"type":"tool_result","tool_use_id":"2"},{"type":"tool_result","tool_use_id":"1"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"2"},{"type":"tool_result","tool_use_id":"1"}]}])",
       R"([{"role":"model","parts":[{"functionCall":{"name":"a","args":{},"id":"1"}},{"functionCall":{"name":"b","args":{},"id":"2"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"id":"2","name":"b","response":{"result":""}}},{"functionResponse":{"id":"1","name":"a","response":{"result":""}}},)"
       R"({"functionResponse":{"id":"1","name":"a","response":{"result":""}}},{"functionResponse":{"id":"2","name":"b","response":{"result":""}}}]}])"},
      // Tool names are cleaned and cut to 64 characters; thinking blocks are dropped.
      {R"([{"role":"assistant","content":[{"type":"thinking","thinking":"h"},{"type":"text","text":"t"},
           {"type":"tool_use","name":"get.wéather","input":{}}]},{"role":"user","content":"ok"}])",
       R"([{"role":"model","parts":[{"text":"t"},{"functionCall":{"name":"get_w_ather","args":{}}}]},{"role":"user","parts":[{"text":"ok"}]}])"},
      // Blocks without a Gemini form.
      {R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"u"}}]}])",
       "error: a image content part whose source is `url`"},
      {R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":""}}]}])",
       "error: a image content part whose source is `base64`"},
      {R"([{"role":"user","content":[{"text":"x"}]}])", "error: a an untyped content part"},
      {R"([{"role":"user","content":["bare"]}])", "error: a an untyped content part"},
      {R"([{"role":"user","content":[{"type":"redacted_thinking","data":"x"}]}])",
       "error: a redacted_thinking content part"},
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n","input":"x"}]}])",
       "error: a tool_use whose input is not a JSON object"},
      {R"([{"role":"user","content":[{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"QQ=="}}]}])",
       R"([{"role":"user","parts":[{"inline_data":{"mime_type":"application/pdf","data":"QQ=="}}]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(contents_of(c.messages), c.contents) << c.messages;
  EXPECT_EQ(clean_function_name(std::string(70, 'a')), std::string(64, 'a'));
}

std::string request_of(std::string_view body, std::string_view model = "") {
  auto r = translate_gemini_request(model, body);
  return r ? compact(*r) : r.error().message();
}

// The members of a translated request other than its contents and safety settings.
std::string settings_of(std::string_view body) {
  auto r = translate_gemini_request("", body);
  if (!r) return r.error().message();
  Json j = *r;
  j.erase("model");
  j.erase("contents");
  j.erase("safetySettings");
  return compact(j);
}

TEST(GeminiUpstreamRequest, FailuresInTheirOrder) {
  EXPECT_EQ(request_of("[]"), "the request body is not a JSON object");
  EXPECT_EQ(request_of("{"), "the request body is not a JSON object");
  EXPECT_EQ(request_of(R"({"model":"m","messages":[]} x)"),
            "the request body is not a JSON object");
  EXPECT_EQ(request_of("{}"), "the request names no model");
  EXPECT_EQ(request_of(R"({"model":"","messages":[{}]})"), "the request names no model");
  EXPECT_EQ(request_of(R"({"model":"m","messages":[]})"), "the request carries no messages");
  EXPECT_EQ(request_of(R"({"model":"m","messages":{}})"), "the request carries no messages");
  EXPECT_EQ(
      request_of(
          R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","input":"x"}]}]})"),
      "cannot translate a tool_use whose input is not a JSON object to a Gemini part");
  // Messages that all come to nothing are no error.
  EXPECT_EQ(request_of(R"({"model":"m","messages":[{"role":"user","content":" "}]})").substr(0, 28),
            R"({"model":"m","contents":[],")");
}

TEST(GeminiUpstreamRequest, MinimalRequestAndTheModel) {
  const std::string minimal = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  EXPECT_EQ(
      request_of(minimal),
      R"({"model":"m","contents":[{"role":"user","parts":[{"text":"hi"}]}],"safetySettings":[)"
      R"({"category":"HARM_CATEGORY_HARASSMENT","threshold":"OFF"},)"
      R"({"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"OFF"},)"
      R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"OFF"},)"
      R"({"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"OFF"},)"
      R"({"category":"HARM_CATEGORY_CIVIC_INTEGRITY","threshold":"BLOCK_NONE"}]})");
  EXPECT_TRUE(request_of(minimal, "o").starts_with(R"({"model":"o",)"));
  EXPECT_TRUE(request_of(minimal, "").starts_with(R"({"model":"m",)"));
}

TEST(GeminiUpstreamRequest, SettingsTable) {
  const std::string msgs = R"("messages":[{"role":"user","content":"hi"}])";
  const auto with = [&](std::string_view members) {
    return settings_of(R"({"model":"m",)" + msgs + "," + std::string(members) + "}");
  };
  struct Case {
    const char* members;
    const char* settings;
  };
  const Case cases[] = {
      {R"("temperature":0.7,"max_tokens":"1024","top_k":40)",
       R"({"generationConfig":{"temperature":0.7,"topK":40.0}})"},
      {R"("max_tokens":1024,"top_p":1)",
       R"({"generationConfig":{"maxOutputTokens":1024.0,"topP":1.0}})"},
      {R"("thinking":{"type":"enabled","budget_tokens":2048})",
       R"({"generationConfig":{"thinkingConfig":{"thinkingBudget":2048}}})"},
      {R"("thinking":{"type":"enabled","budget_tokens":-1})", "{}"},
      {R"("thinking":{"type":"enabled","budget_tokens":1.5})", "{}"},
      {R"("thinking":{"type":"disabled","budget_tokens":5})", "{}"},
      {R"("thinking":{"type":"adaptive"},"output_config":{"effort":"  High "})",
       R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"high"}}})"},
      {R"("thinking":{"type":"adaptive"})",
       R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"high"}}})"},
      {R"("thinking":{"type":"auto"},"output_config":{"effort":"   "})",
       R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"high"}}})"},
      {R"("thinking":{"type":"adaptive"},"output_config":{"effort":"XHigh"})",
       R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"xhigh"}}})"},
      {R"("system":"Be brief.")",
       R"({"systemInstruction":{"role":"user","parts":[{"text":"Be brief."}]}})"},
      {R"("system":[{"type":"text","text":"  "},{"type":"image"},{"type":"text","text":"a","cache_control":{}}])",
       R"({"systemInstruction":{"role":"user","parts":[{"text":"a"}]}})"},
      {R"("system":[{"type":"text","text":"  "},{"type":"image"}])", "{}"},
      // Calling modes.
      {R"("tool_choice":"any")", R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
      {R"("tool_choice":{"type":"tool","name":"get.weather"})",
       R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["get_weather"]}}})"},
      {R"("tool_choice":{"type":"tool"})",
       R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
      {R"("tool_choice":{"type":"none"})",
       R"({"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
      {R"("tool_choice":{"type":"auto"})",
       R"({"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})"},
      {R"("tool_choice":"strict")",
       R"({"toolConfig":{"functionCallingConfig":{"mode":"VALIDATED"}}})"},
      {R"("tool_choice":{"type":""})", "{}"},
      {R"("tool_choice":7)", "{}"},
      {R"("tools":[{"name":"f","strict":true,"input_schema":{"type":"object"}}])",
       R"({"tools":[{"functionDeclarations":[{"name":"f","parametersJsonSchema":{"type":"object"}}]}],"toolConfig":{"functionCallingConfig":{"mode":"VALIDATED"}}})"},
      {R"("tools":[{"name":"f","description":"d","strict":true,"input_schema":{"type":"object","b":1,"a":2}}],"tool_choice":{"type":"auto"})",
       R"({"tools":[{"functionDeclarations":[{"name":"f","description":"d","parametersJsonSchema":{"type":"object","b":1,"a":2}}]}],"toolConfig":{"functionCallingConfig":{"mode":"VALIDATED"}}})"},
      {R"("tools":[{"name":"f","strict":true}])", "{}"},
      {R"("tools":[{"name":"f","input_schema":"s"},{"name":"g"},{"name":"h","input_schema":{}}],"tool_choice":"auto")",
       R"({"tools":[{"functionDeclarations":[{"name":"h","parametersJsonSchema":{}}]}],"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})"},
      {R"("tools":{"name":"f"},"stream":true,"stop_sequences":["x"])", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.members), c.settings) << c.members;
}

std::string response_of(std::string_view body, std::string_view model = "fallback") {
  auto r = translate_gemini_response(body, model);
  return r ? compact(*r) : r.error().message();
}

TEST(GeminiUpstreamResponse, BlocksStopReasonsAndUsage) {
  EXPECT_EQ(
      response_of("{}"),
      R"({"id":"msg_gemini","type":"message","role":"assistant","model":"fallback","content":[],)"
      R"("stop_reason":"end_turn","stop_sequence":null})");
  EXPECT_EQ(response_of(R"({"responseId":"","modelVersion":""})", ""),
            R"({"id":"msg_gemini","type":"message","role":"assistant","model":"","content":[],)"
            R"("stop_reason":"end_turn","stop_sequence":null})");
  const auto content = [](std::string_view parts, std::string_view finish = "STOP") {
    auto r = translate_gemini_response(
        R"({"candidates":[{"content":{"parts":)" + std::string(parts) + R"(},"finishReason":")" +
            std::string(finish) + R"("},{"content":{"parts":[{"text":"second"}]}}]})",
        "");
    return r ? compact((*r)["content"]) + " " + (*r)["stop_reason"].get<std::string>()
             : r.error().message();
  };
  EXPECT_EQ(content(R"([{"text":"a"},{"inlineData":{}},{"text":"b"}])"),
            R"([{"type":"text","text":"ab"}] end_turn)");
  EXPECT_EQ(
      content(R"([{"thought":true,"text":"x"},{"text":"a"},{"thought":true,"text":"y"}])"),
      R"([{"type":"thinking","thinking":"x"},{"type":"text","text":"a"},{"type":"thinking","thinking":"y"}] end_turn)");
  EXPECT_EQ(content(R"([{"text":"a"},{"thought":true},{"text":"b"}])", "MAX_TOKENS"),
            R"([{"type":"text","text":"a"},{"type":"text","text":"b"}] max_tokens)");
  EXPECT_EQ(
      content(
          R"([{"functionCall":{"name":"get weather","args":[1]},"text":"t"},{"thought":"true","functionCall":{"args":{"q":1}}},{"thought":true,"functionCall":{}}])",
          "SAFETY"),
      R"([{"type":"tool_use","id":"get_weather-1","name":"get_weather","input":{}},{"type":"tool_use","id":"-2","name":"","input":{"q":1}}] tool_use)");
  EXPECT_EQ(content(R"([{"text":"x"}])", "RECITATION"), R"([{"type":"text","text":"x"}] refusal)");
  EXPECT_EQ(content(R"([{"functionCall":{"name":"f"}}])", "MALFORMED_FUNCTION_CALL"),
            R"([{"type":"tool_use","id":"f-1","name":"f","input":{}}] tool_use)");
  EXPECT_EQ(content(R"([{"text":"x"}])", "MALFORMED_FUNCTION_CALL"),
            "Gemini response finished with MALFORMED_FUNCTION_CALL");
  EXPECT_EQ(response_of("[]"), "the response body is not a JSON object");
  EXPECT_EQ(response_of("{} {}"), "the response body is not a JSON object");
  // A cleaned name of 64 characters leaves no room for the call number.
  const Json long_call = {{"name", std::string(64, 'n')}};
  EXPECT_EQ(gemini_tool_use_block(long_call, 3)["id"], std::string(64, 'n'));

  const auto usage = [](std::string_view metadata) {
    auto r = translate_gemini_response(R"({"usageMetadata":)" + std::string(metadata) + "}", "");
    return compact((*r)["usage"]);
  };
  EXPECT_EQ(
      usage(
          R"({"promptTokenCount":100,"cachedContentTokenCount":30,"candidatesTokenCount":20,"thoughtsTokenCount":5})"),
      R"({"input_tokens":70,"output_tokens":25,"cache_read_input_tokens":30})");
  EXPECT_EQ(usage(R"({"promptTokenCount":10,"totalTokenCount":50})"),
            R"({"input_tokens":10,"output_tokens":40})");
  EXPECT_EQ(
      usage(
          R"({"promptTokenCount":10,"cachedContentTokenCount":20,"totalTokenCount":5,"candidatesTokenCount":-3})"),
      R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":20})");
  EXPECT_EQ(usage("null"), R"({"input_tokens":0,"output_tokens":0})");
  EXPECT_EQ(
      gemini_response_wire_body("[]", ""),
      R"({"type":"error","error":{"type":"api_error","message":"the response body is not a JSON object"}})");
}

std::string events_of(std::string_view body, std::string_view model = "") {
  GeminiUpstreamStreamState state{std::string(model)};
  std::string out;
  for (const auto& e : state.translate_body(body)) out += compact(e) + "\n";
  return out;
}

constexpr std::string_view kStart =
    R"({"type":"message_start","message":{"id":"msg_gemini","type":"message","role":"assistant","content":[],"model":"","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
    "\n";

TEST(GeminiUpstreamStream, EventsOfAStream) {
  EXPECT_EQ(events_of(""), "");
  EXPECT_EQ(events_of(": comment\nevent: x\n\nid: 1\nretry: 9\n"), "");
  EXPECT_EQ(
      events_of(
          R"(data: {"responseId":"r1","modelVersion":"g","candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})"
          "\n\n"),
      R"({"type":"message_start","message":{"id":"r1","type":"message","role":"assistant","content":[],"model":"g","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
      "\n"
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n"
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
      "\n"
      R"({"type":"content_block_stop","index":0})"
      "\n"
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":5,"output_tokens":2}})"
      "\n"
      R"({"type":"message_stop"})"
      "\n");
  // A thought then text; two calls in one chunk; a call without arguments; no finish reason.
  EXPECT_EQ(
      events_of(
          "data:{\"candidates\":[{\"content\":{\"parts\":[{\"thought\":true,\"text\":\"h\"}]}}]}"
          "\r\n"
          R"(data: {"responseId":"late","candidates":[{"content":{"parts":[{"text":"t"},{"functionCall":{"name":"f","args":{"b":1,"a":2}}},{"functionCall":{"name":"f"}}]}}]})"),
      std::string(kStart) +
          R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"
          "\n"
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"h"}})"
          "\n"
          R"({"type":"content_block_stop","index":0})"
          "\n"
          R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"
          "\n"
          R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"t"}})"
          "\n"
          R"({"type":"content_block_stop","index":1})"
          "\n"
          R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"f-1","name":"f","input":{"b":1,"a":2}}})"
          "\n"
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"b\":1,\"a\":2}"}})"
          "\n"
          R"({"type":"content_block_stop","index":2})"
          "\n"
          R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"f-2","name":"f","input":{}}})"
          "\n"
          R"({"type":"content_block_stop","index":3})"
          "\n"
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})"
          "\n"
          R"({"type":"message_stop"})"
          "\n");
  // Nothing after the finish reason, its usage included; a JSON array only starts the message.
  EXPECT_EQ(
      events_of(
          "data: [1]\n"
          R"(data: {"candidates":[{"finishReason":"STOP"}]})"
          "\n"
          R"(data: {"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usageMetadata":{"promptTokenCount":9}})"
          "\ndata: [DONE]\n"),
      std::string(kStart) +
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})"
          "\n"
          R"({"type":"message_stop"})"
          "\n");
  // A malformed call without any call: the error event, the open block left as it is.
  EXPECT_EQ(
      events_of(
          R"(data: {"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"MALFORMED_FUNCTION_CALL"}]})"),
      std::string(kStart) +
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
          "\n"
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"
          "\n"
          R"({"type":"error","error":{"type":"api_error","message":"Gemini response finished with MALFORMED_FUNCTION_CALL"}})"
          "\n");
  EXPECT_EQ(
      gemini_stream_wire_body("m", "data: {}\n"),
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"id":"msg_gemini","type":"message","role":"assistant","content":[],"model":"m","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
      "\n\nevent: message_delta\ndata: "
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})"
      "\n\nevent: message_stop\ndata: "
      R"({"type":"message_stop"})"
      "\n\n");
}

// Chunk by chunk through the line reader gives the events of the whole body.
TEST(GeminiUpstreamStream, LineByLineEqualsTheWholeBody) {
  const std::string body =
      R"(data: {"candidates":[{"content":{"parts":[{"thought":true,"text":"a"},{"text":"b"}]}}]})"
      "\r\n\r\n"
      R"(data: {"candidates":[{"content":{"parts":[{"text":"c"},{"functionCall":{"name":"f","args":{"x":"é"}}}]},"finishReason":"STOP"}]})"
      "\n\n";
  const std::string whole = events_of(body);
  GeminiUpstreamStreamState state{""};
  std::string by_line;
  std::size_t start = 0;
  for (std::size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
    for (const auto& e : state.translate_sse_line(std::string_view(body).substr(start, nl - start)))
      by_line += compact(e) + "\n";
  }
  for (const auto& e : state.finish()) by_line += compact(e) + "\n";
  EXPECT_EQ(by_line, whole);
  EXPECT_NE(whole.find(R"("stop_reason":"tool_use")"), std::string::npos) << whole;
  EXPECT_TRUE(state.finish().empty());
  // Bytes that are not UTF-8 become U+FFFD, not a dropped line.
  EXPECT_NE(events_of("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\xff\"}]}}]}")
                .find("\xef\xbf\xbd"),
            std::string::npos);
}

}  // namespace
}  // namespace dorv::gemini_ingress
