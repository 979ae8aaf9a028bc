// Gemini clients through the Messages dialect: request documents with their key order, the
// contents rules (roles, parts, made-up call ids), answers and golden chunk streams.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "gateway/gemini_client_ingress/client.hpp"

namespace dorv::gemini_client_ingress {
namespace {

std::string request(std::string_view body, std::string_view model = "", bool stream = false) {
  auto r = translate_request(model, stream, body);
  return r ? r->dump() : "error: " + r.error().message();
}

const std::string kEmptyUser = R"({"role":"user","content":[{"type":"text","text":""}]})";

TEST(GeminiClientRequest, TranslationTable){const struct {const char * what;
std::string body;
std::string model;
std::string expected;
} cases[] = {
      {"defaults, path model wins", R"({"model":" body "})", " path ",
       R"({"model":"path","max_tokens":32000,"messages":[)" + kEmptyUser + R"(],"stream":false})"},
      {"settings and thinking level",
       R"({"model":"m","generationConfig":{"maxOutputTokens":1024,"temperature":1,"topP":0.5,"topK":3,"candidateCount":1,"stopSequences":["a",1,""],"thinkingConfig":{"thinkingLevel":"MINIMAL"}},"systemInstruction":{"parts":[{"text":"s1"},{"text":"x","thought":true},{"text":"s2"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
       "",
       R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"temperature":1.0,"top_p":0.5,"top_k":3,"stop_sequences":["a",""],"thinking":{"type":"enabled"},"output_config":{"effort":"low"},"system":[{"type":"text","text":"s1\ns2"}],"stream":false})"},
      {"budgets; null level hides the other name",
       R"({"model":"m","generationConfig":{"thinkingConfig":{"thinkingLevel":null,"thinking_level":"high","thinkingBudget":2048}}})",
       "", R"({"model":"m","max_tokens":32000,"messages":[)" + kEmptyUser +
               R"(],"thinking":{"type":"enabled","budget_tokens":2048},"stream":false})"},
      {"calls, responses and made-up ids, model first",
       R"({"model":"m","contents":[{"role":"model","parts":[{"functionCall":{"name":"a b","args":{"x":1}}},{"functionCall":{"name":"c"}}]},{"role":"function","parts":[{"functionResponse":{"response":{"result":"ok"}}},{"functionResponse":{"response":{"v":1}}}]},{"role":"user","parts":[{"inlineData":{"mimeType":"IMAGE/PNG","data":"QQ"}},{"fileData":{"fileUri":"gs://f","mimeType":"video/mp4"}},{"fileData":{"fileUri":"u","mimeType":"application/pdf"}},{}]}]})",
       "",
       R"({"model":"m","max_tokens":32000,"messages":[)" + kEmptyUser +
           R"J(,{"role":"assistant","content":[{"type":"tool_use","id":"toolu_gemini_0000000000000001","name":"a_b","input":{"x":1}},{"type":"tool_use","id":"toolu_gemini_0000000000000002","name":"c","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_gemini_0000000000000001","content":"ok"},{"type":"tool_result","tool_use_id":"toolu_gemini_0000000000000002","content":"{\"v\":1}"},{"type":"image","source":{"type":"base64","media_type":"IMAGE/PNG","data":"QQ"}},{"type":"text","text":"File: gs://f (Type: video/mp4)"},{"type":"document","source":{"type":"url","url":"u","media_type":"application/pdf"}}]}],"stream":false})J"},
      {"tools, schema repair and tool config",
       R"({"model":"m","contents":[{"parts":[{"text":"x"}]}],"tools":[{"functionDeclarations":[{"name":"f!","description":"d","parameters":{"type":"OBJECT","properties":{"p":{"type":"STRING"}},"additionalProperties":true}},{"name":"g"}]},{"googleSearch":{}}],"toolConfig":{"functionCallingConfig":{"mode":"any","allowedFunctionNames":["f!"]}}})",
       "", R"({"model":"m","max_tokens":32000,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"tools":[{"name":"f_","input_schema":{"type":"object","properties":{"p":{"type":"string"}},"additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"},"description":"d"},{"name":"g","input_schema":{"type":"object","properties":{}}}],"tool_choice":{"type":"tool","name":"f_"},"stream":true})"},
      {"not an object", "[]", "", "error: the request body is not a JSON object"},
      {"no model", R"({"model":"  "})", " ", "error: the request names no model"},
      {"candidates", R"({"model":"m","generationConfig":{"candidateCount":2}})", "",
       "error: cannot honour generationConfig.candidateCount > 1 on a Messages route"},
      {"level", R"({"model":"m","generationConfig":{"thinkingConfig":{"thinkingLevel":"Huge"}}})",
       "", "error: cannot honour generationConfig.thinkingConfig.thinkingLevel Huge on a Messages route"},
      {"role", R"({"model":"m","contents":[{"role":"Model","parts":[{"text":"x"}]}]})", "",
       "error: cannot translate content role Model to a Messages content block"},
      {"call in a user turn", R"({"model":"m","contents":[{"role":"tool","parts":[{"functionCall":{}}]}]})",
       "", "error: cannot translate functionCall in a user turn to a Messages content block"},
      {"audio from the user", R"({"model":"m","contents":[{"parts":[{"inlineData":{"mimeType":"audio/wav","data":"QQ"}}]}]})",
       "", "error: cannot translate inlineData with mimeType audio/wav to a Messages content block"},
      {"bare part", R"({"model":"m","contents":[{"parts":["x"]}]})", "",
       "error: cannot translate content part an empty part to a Messages content block"},
      {"unknown part", R"({"model":"m","contents":[{"parts":[{"executableCode":{}}]}]})", "",
       "error: cannot translate content part executableCode to a Messages content block"},
      {"only thoughts", R"({"model":"m","contents":[{"parts":[{"text":"t","thought":true}]}]})", "",
       "error: the request carries no contents"},
      {"nameless declaration", R"({"model":"m","tools":[{"functionDeclarations":[{}]}]})", "",
       "error: cannot translate a functionDeclaration with no name to a Messages content block"},
}
;
for (const auto& c : cases) {
  const bool stream = std::string_view(c.what).starts_with("tools");
  EXPECT_EQ(request(c.body, c.model, stream), c.expected) << c.what;
}
}

std::string answer(std::string_view body, std::string_view fallback = "fb") {
  auto r = messages_response_to_gemini(fallback, body);
  return r ? r->dump() : "error: " + r.error().message();
}

TEST(GeminiClientAnswer, ResponseTable) {
  EXPECT_EQ(
      answer(
          R"({"id":"msg","model":" claude ","stop_reason":"max_tokens","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"redacted_thinking"},{"type":"text","text":""},{"type":"tool_use","name":" Bash ","input":null,"id":"tu"}],"usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":5,"cache_read_input_tokens":7}})"),
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"},{"thought":true,"text":"t"},{"functionCall":{"name":"Bash","args":{},"id":"tu"}}]},"finishReason":"MAX_TOKENS"}],"modelVersion":"claude","responseId":"msg","usageMetadata":{"promptTokenCount":15,"candidatesTokenCount":4,"totalTokenCount":19,"cachedContentTokenCount":12}})");
  EXPECT_EQ(
      answer(R"({"content":null,"id":5,"usage":null})", ""),
      R"({"candidates":[{"content":{"role":"model","parts":[]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":0,"totalTokenCount":0}})");
  EXPECT_EQ(answer(R"({"content":[{"type":"tool_use","name":"  "}]})"),
            "error: cannot translate a tool_use block with no name to a Gemini part");
  EXPECT_EQ(answer(R"({"content":[{"type":"image"}]})"),
            "error: cannot translate a `image` response block to a Gemini part");
  EXPECT_EQ(answer(R"({"content":[3]})"),
            "error: cannot translate a `` response block to a Gemini part");
  EXPECT_EQ(answer("nope"), "error: the request body is not a JSON object");
}

TEST(GeminiClientStream, GoldenChunks) {
  const std::string body =
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
      "\"model\":\"claude-x\"}}\r\n\r\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"Hi\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\","
      "\"thinking\":\"hm\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"t1\",\"name\":\"Bash\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\" {\\\"a\\\":1} \"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"refusal\"},\"usage\":"
      "{\"input_tokens\":2,\"output_tokens\":1}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"late\"}}\n\n";
  const std::string tail = R"(,"modelVersion":"claude-x","responseId":"msg_1"})";
  EXPECT_EQ(
      stream_route_body("fb", body),
      R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"Hi"}]}}])" + tail +
          "\n\n" +
          R"(data: {"candidates":[{"content":{"role":"model","parts":[{"thought":true,"text":"hm"}]}}])" +
          tail + "\n\n" +
          R"(data: {"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"Bash","args":{"a":1},"id":"t1"}}]}}])" +
          tail + "\n\n" +
          R"(data: {"candidates":[{"content":{"role":"model","parts":[]},"finishReason":"SAFETY"}],"modelVersion":"claude-x","responseId":"msg_1","usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":1,"totalTokenCount":3}})"
          "\n\n");
  EXPECT_EQ(stream_route_body("fb", ""), "");
  EXPECT_EQ(
      stream_route_body("fb", "data: {\"type\":\"error\",\"error\":{}}\ndata: [DONE]\n"),
      "data: "
      R"({"error":{"code":400,"message":"the upstream reported an error","status":"INVALID_ARGUMENT"}})"
      "\n\n");
  EXPECT_EQ(
      stream_route_body("fb", "data: {\"type\":\"ping\"}\n"),
      R"(data: {"candidates":[{"content":{"role":"model","parts":[]},"finishReason":"STOP"}],"modelVersion":"fb"})"
      "\n\n");
}

}  // namespace
}  // namespace dorv::gemini_client_ingress
