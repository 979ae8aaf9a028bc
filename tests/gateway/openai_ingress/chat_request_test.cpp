// Chat Completions requests into Messages requests: exact output documents (key order included)
// and every refusal with its text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "gateway/openai_ingress/chat_request.hpp"

namespace dorv::openai_ingress {
namespace {

std::string translated(std::string_view body) {
  auto r = translate_chat_request(body);
  return r ? r->dump() : "error: " + r.error().message();
}

struct Case {
  const char* what;
  const char* request;
  const char* expected;  // the Messages request, or "error: <text>"
};

TEST(ChatRequest, TranslationTable) {
  const Case
      cases
          [] =
              {
                  {"trimmed model and defaults",
                   R"({"model":"  m  ","messages":[{"role":"user","content":"hi"}]})",
                   R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
                  {"max_completion_tokens null wins over max_tokens",
                   R"({"model":"m","max_completion_tokens":null,"max_tokens":500,"messages":[{"role":"user","content":"x"}]})",
                   R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})"},
                  {"numbers, stop, effort",
                   R"({"model":"m","max_tokens":500,"temperature":1,"top_p":"0.5","stop":"","stream":true,"reasoning_effort":" HIGH ","messages":[{"role":"user","content":"x"}]})",
                   R"({"model":"m","max_tokens":500,"temperature":1.0,"stop_sequences":[""],"stream":true,"output_config":{"effort":"high"},"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})"},
                  {"stop array keeps strings; effort None dropped",
                   R"({"model":"m","max_tokens":0,"stop":[1,"a",2,"b"],"reasoning_effort":"None","messages":[{"role":"user","content":"x"}]})",
                   R"({"model":"m","max_tokens":32000,"stop_sequences":["a","b"],"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})"},
                  {"only system messages",
                   R"({"model":"m","messages":[{"role":"system","content":"A"},{"role":"developer","content":"B"}]})",
                   R"({"model":"m","max_tokens":32000,"stream":false,"system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],"messages":[{"role":"user","content":[{"type":"text","text":""}]}]})"},
                  {"late system message becomes a reminder",
                   R"({"model":"m","messages":[{"role":"user","content":"u"},{"role":"system","content":"s"}]})",
                   R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"u"},{"type":"text","text":"<system-reminder>s</system-reminder>"}]}]})"},
                  {"tool calls, tool results first, arguments",
                   R"({"model":"m","messages":[{"role":"user","content":"go"},{"role":"assistant","content":null,"reasoning_details":[{"type":"reasoning.text","text":"t"},{"type":"reasoning.encrypted","data":"E"}],"tool_calls":[{"id":"c1","type":"function","function":{"name":"a b","arguments":"{\"x\":1}"}},{"id":"c2","type":"function","function":{"name":"n","arguments":"[1]"}},{"id":"c3","type":"custom"}]},{"role":"tool","tool_call_id":"c1","content":"one"},{"role":"user","content":"next"},{"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"two"}]}]})", R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"go"}]},{"role":"assistant","content":[{"type":"redacted_thinking","data":"E"},{"type":"tool_use","id":"c1","name":"a_b","input":{"x":1}},{"type":"tool_use","id":"c2","name":"n","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"one"},{"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"two"}]},{"type":"text","text":"next"}]}]})"},
                  {"images and cache control",
                   R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"},"cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"text"}]}]})",
                   R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"},"cache_control":{"type":"ephemeral"}},{"type":"image","source":{"type":"url","url":"https://x/y.png"}}]}]})"},
                  {"tools, strict, schemas, required with parallel off", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":"required","parallel_tool_calls":false,"tools":[{"type":"function","strict":true,"function":{"name":"r/é","parameters":null}},{"type":"function","cache_control":{"type":"ephemeral"},"function":{"name":"s","description":"d","strict":"yes","cache_control":{"type":"x"}}},{"type":"web"}]})", R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"tools":[{"name":"r__","description":"","input_schema":null,"strict":true},{"name":"s","description":"d","input_schema":{"type":"object","properties":{}},"cache_control":{"type":"ephemeral"}}],"tool_choice":{"type":"any","disable_parallel_tool_use":true}})"},
                  {"only skipped tools: no tools, no choice",
                   R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":"required","tools":[{"type":"web"}]})",
                   R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})"},
                  {"no choice with parallel off",
                   R"({"model":"m","messages":[{"role":"user","content":"x"}],"parallel_tool_calls":false,"tools":[{"type":"function","function":{"name":"f"}}]})",
                   R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"tools":[{"name":"f","description":"","input_schema":{"type":"object","properties":{}}}],"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})"},
                  {"none stays none",
                   R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":"none","parallel_tool_calls":false,"tools":[{"type":"function","function":{"name":"f"}}]})",
                   R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"tools":[{"name":"f","description":"","input_schema":{"type":"object","properties":{}}}],"tool_choice":{"type":"none"}})"},
                  // Refusals, in the order the steps find them.
                  {"not json", "", "error: request body is not a JSON object"},
                  {"array", "[]", "error: request body is not a JSON object"},
                  {"no model before no messages", "{}", "error: request is missing a model"},
                  {"blank model", R"({"model":"  ","messages":[]})",
                   "error: request is missing a model"},
                  {"no messages", R"({"model":"m"})", "error: request contains no messages"},
                  {"empty history", R"({"model":"m","messages":[]})",
                   "error: request contains no messages"},
                  {"tools as object",
                   R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":{}})",
                   "error: request body is not a JSON object"},
                  {"function role",
                   R"({"model":"m","messages":[{"role":"function","content":"x"}]})",
                   "error: content part `role:function` has no Anthropic equivalent on this "
                   "gateway"},
                  {"role case", R"({"model":"m","messages":[{"role":"User","content":"x"}]})",
                   "error: content part `role:User` has no Anthropic equivalent on this gateway"},
                  {"empty call id",
                   R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"","type":"function","function":{"name":"f"}}]}]})",
                   "error: content part `tool_calls.id` has no Anthropic equivalent on this "
                   "gateway"},
                  {"call without name",
                   R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{}}]}]})",
                   "error: request body is not a JSON object"},
                  {"tool without id", R"({"model":"m","messages":[{"role":"tool","content":"x"}]})",
                   "error: content part `tool_call_id` has no Anthropic equivalent on this "
                   "gateway"},
                  {"system null",
                   R"({"model":"m","messages":[{"role":"system","content":null},{"role":"user","content":"x"}]})",
                   "error: request body is not a JSON object"},
                  {"audio part",
                   R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio"}]}]})",
                   "error: content part `input_audio` has no Anthropic equivalent on this gateway"},
                  {"image in system",
                   R"({"model":"m","messages":[{"role":"system","content":[{"type":"image_url","image_url":{"url":"https://x"}}]}]})",
                   "error: content part `image_url` has no Anthropic equivalent on this gateway"},
                  {"data url without base64",
                   R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png,AAA"}}]}]})",
                   "error: content part `image_url` has no Anthropic equivalent on this gateway"},
                  {"ftp url",
                   R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"ftp://x/y"}}]}]})",
                   "error: content part `image_url` has no Anthropic equivalent on this gateway"},
              };
  for (const auto& c : cases) EXPECT_EQ(translated(c.request), c.expected) << c.what;
}

TEST(ChatRequest, HistoryEdges) {
  // An empty assistant message adds no turn but still ends the leading system messages.
  EXPECT_EQ(translated(R"({"model":"m","messages":[{"role":"assistant","content":""},)"
                       R"({"role":"system","content":"s"}]})"),
            R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user",)"
            R"("content":[{"type":"text","text":"<system-reminder>s</system-reminder>"}]}]})");
  // A user message of text parts without text adds nothing.
  EXPECT_EQ(translated(R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})"),
            "error: request contains no messages");
}

TEST(ChatRequest, ToolNamesAndChoices) {
  EXPECT_EQ(sanitize_tool_name("a b/é"), "a_b__");
  EXPECT_EQ(sanitize_tool_name(std::string(70, 'x')), std::string(64, 'x'));
  EXPECT_EQ(sanitize_tool_name("ok_-9"), "ok_-9");
  const struct {
    const char* choice;
    const char* expected;
  } choices[] = {
      {R"("auto")", R"({"type":"auto"})"},
      {R"("any")", "null"},
      {R"({"type":"required"})", R"({"type":"any"})"},
      {R"({"type":"function","function":{"name":"a b"}})", R"({"type":"tool","name":"a_b"})"},
      {R"({"type":"function","name":"f"})", R"({"type":"tool","name":"f"})"},
      {R"({"type":"function"})", "null"},
      {"3", "null"},
      {"[]", "null"},
  };
  for (const auto& c : choices) {
    const Json v = Json::parse(c.choice);
    EXPECT_EQ(translate_tool_choice(&v).dump(), c.expected) << c.choice;
  }
}

}  // namespace
}  // namespace dorv::openai_ingress
