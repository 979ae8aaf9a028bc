// Messages answers into Chat Completions answers: the chat.completion object and the chunk stream,
// with recorded answers, golden chunk lists and random split points that must not matter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "gateway/openai_ingress/chat_answer.hpp"

namespace dorv::openai_ingress {
namespace {

// `created` is the clock's; the tests compare everything else.
Json without_created(Json v) {
  if (v.is_object()) v.erase("created");
  return v;
}

std::string completion(std::string_view answer, std::optional<std::string> fallback = {}) {
  auto r = chat_completion_from_messages(answer, fallback);
  return r ? without_created(*r).dump() : "error: " + r.error().message();
}

TEST(ChatAnswer, CompletionTable) {
  const struct {
    const char* what;
    const char* answer;
    const char* expected;
  } cases[] = {
      {"text, thinking, signed detail at its position",
       R"({"id":"msg_1","model":"claude-x","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t","signature":"S"},{"type":"text","text":"b"}],"stop_reason":"end_turn","usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":20,"output_tokens":7}})",
       R"({"id":"msg_1","object":"chat.completion","model":"claude-x","choices":[{"index":0,"message":{"role":"assistant","content":"ab","reasoning_content":"t","reasoning_details":[{"type":"reasoning.text","text":"t","signature":"S","format":"anthropic-claude-v1","index":1}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":35,"completion_tokens":7,"total_tokens":42,"prompt_tokens_details":{"cached_tokens":20,"cached_creation_tokens":5,"cache_write_tokens":5}}})"},
      {"only a tool call; end_turn becomes tool_calls",
       R"({"id":"m","model":"","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"a": 1, "b": [2]}},{"type":"tool_use","id":"t2","name":"x"}],"stop_reason":"end_turn"})",
       R"({"id":"m","object":"chat.completion","model":"fb","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"t1","type":"function","function":{"name":"Bash","arguments":"{\"a\":1,\"b\":[2]}"}},{"id":"t2","type":"function","function":{"name":"x","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_details":{"cached_tokens":0,"cached_creation_tokens":0,"cache_write_tokens":0}}})"},
      {"length stays with a tool call; redacted thinking; reasoning tokens",
       R"({"id":5,"content":[{"type":"redacted_thinking","data":"D"},{"type":"thinking","thinking":"no sig"},{"type":"tool_use","id":"t","name":"n","input":{}}],"stop_reason":"max_tokens","usage":{"output_tokens":3,"output_tokens_details":{"thinking_tokens":2}}})", R"({"id":"","object":"chat.completion","model":"fb","choices":[{"index":0,"message":{"role":"assistant","content":"","reasoning_content":"no sig","reasoning_details":[{"type":"reasoning.encrypted","data":"D","format":"anthropic-claude-v1","index":0}],"tool_calls":[{"id":"t","type":"function","function":{"name":"n","arguments":"{}"}}]},"finish_reason":"length"}],"usage":{"prompt_tokens":0,"completion_tokens":3,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":0,"cached_creation_tokens":0,"cache_write_tokens":0},"completion_tokens_details":{"reasoning_tokens":2}}})"},
      {"not json", "nope", "error: request body is not a JSON object"},
      {"not an object", "[1]", "error: request body is not a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(completion(c.answer, "fb"), c.expected) << c.what;
  EXPECT_EQ(Json::parse(completion(R"({"model":"","content":"x"})"))["model"], "");
  for (const auto& [stop, finish] :
       std::vector<std::pair<std::string, std::string>>{{"end_turn", "stop"},
                                                        {"stop_sequence", "stop"},
                                                        {"tool_use", "tool_calls"},
                                                        {"max_tokens", "length"},
                                                        {"model_context_window_exceeded", "length"},
                                                        {"refusal", "content_filter"},
                                                        {"sensitive", "content_filter"},
                                                        {"", "stop"},
                                                        {"pause_turn", "stop"}})
    EXPECT_EQ(finish_reason_for(stop), finish) << stop;
}

std::string sse(std::initializer_list<const char*> events) {
  std::string out;
  for (const char* e : events) out += std::string("event: x\r\ndata: ") + e + "\r\n\r\n";
  return out;
}

const std::string kTextStream = sse({
    R"({"type":"message_start","message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":10,"output_tokens":1}}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"ping"})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo ☃"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})",
    R"({"type":"message_stop"})",
});

std::string chunk_lines(const std::vector<Json>& chunks) {
  std::string out;
  for (auto c : chunks) out += without_created(std::move(c)).dump() + "\n";
  return out;
}

TEST(ChatStream, TextStreamGolden) {
  const std::string usage =
      R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":0,"cached_creation_tokens":0,"cache_write_tokens":0}})";
  const std::string head = R"({"id":"msg_1","object":"chat.completion.chunk","model":"claude-x",)";
  EXPECT_EQ(chunk_lines(chat_chunks_from_sse("fb", kTextStream)),
            head +
                R"("choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})"
                "\n" +
                head +
                R"("choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"
                "\n" +
                head +
                R"("choices":[{"index":0,"delta":{"content":"lo ☃"},"finish_reason":null}]})"
                "\n" +
                head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)" + usage +
                "}\n" + head + R"("choices":[],)" + usage + "}\n");
  const std::string body = chat_stream_body("fb", kTextStream);
  EXPECT_TRUE(body.starts_with("data: {\"id\":\"msg_1\",\"object\":\"chat.completion.chunk\""));
  EXPECT_TRUE(body.ends_with("}\n\ndata: [DONE]\n\n"));
  EXPECT_EQ(body.find('\r'), std::string::npos);
  EXPECT_EQ(chat_stream_body("fb", ": nothing\nevent: x\ndata: [DONE]\ndata: {nope\n"),
            "data: [DONE]\n\n");
}

TEST(ChatStream, ToolCallsThinkingAndErrors) {
  const std::string stream = sse({
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"b"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"S"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"D"}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"thinking"}})",
      R"({"type":"content_block_stop","index":2})",
      R"({"type":"content_block_start","index":5,"content_block":{"type":"tool_use","id":"t1","name":"Bash"}})",
      R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{\"c"}})",
      R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"md\":"}})",
      R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
      R"({"type":"content_block_stop","index":5})",
      R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t2","name":"x"}})",
      R"({"type":"content_block_stop","index":3})",
      R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
      R"({"type":"message_stop"})",
  });
  const std::string head = R"({"id":"","object":"chat.completion.chunk","model":"fb",)";
  const auto delta = [&](const std::string& d) {
    return head + R"("choices":[{"index":0,"delta":)" + d +
           R"(,"finish_reason":null}]})"
           "\n";
  };
  EXPECT_EQ(
      chunk_lines(chat_chunks_from_sse("fb", stream)),
      delta(R"({"reasoning_content":"a"})") + delta(R"({"reasoning_content":"b"})") +
          delta(
              R"({"reasoning_details":[{"type":"reasoning.text","text":"ab","signature":"S","format":"anthropic-claude-v1","index":0}]})") +
          delta(
              R"({"reasoning_details":[{"type":"reasoning.encrypted","data":"D","format":"anthropic-claude-v1","index":1}]})") +
          delta(
              R"({"tool_calls":[{"index":0,"id":"t1","type":"function","function":{"name":"Bash","arguments":"{\"cmd\":1}"}}]})") +
          delta(
              R"({"tool_calls":[{"index":1,"id":"t2","type":"function","function":{"name":"x","arguments":"{}"}}]})") +
          R"({"error":{"message":"busy","type":"overloaded_error"}})"
          "\n" +
          head +
          R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
          "\n");
}

// However the upstream's bytes are cut, the translation of the whole is the same.
TEST(ChatStream, SplitPointsDoNotMatter) {
  const std::string whole = chunk_lines(chat_chunks_from_sse("fb", kTextStream));
  std::mt19937 rng(34);
  for (int round = 0; round < 50; ++round) {
    ChatStreamState state;
    state.model = "fb";
    std::string carried, got;
    std::size_t at = 0;
    while (at < kTextStream.size()) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
      carried += kTextStream.substr(at, n);
      at += n;
      // Whole lines are translated; the rest waits for its end.
      const auto nl = carried.rfind('\n');
      if (nl == std::string::npos) continue;
      got += chunk_lines(translate_sse_text(state, carried.substr(0, nl + 1)));
      carried.erase(0, nl + 1);
    }
    got += chunk_lines(translate_sse_text(state, carried));
    EXPECT_EQ(got, whole) << round;
  }
}

}  // namespace
}  // namespace dorv::openai_ingress
