// Legacy Completions requests and answers: the prompt rules and refused fields, the
// text_completion object and chunks with their key orders, and the framed stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "gateway/completions_ingress/completions.hpp"
#include "gateway/openai_ingress/chat_answer.hpp"

namespace dorv::completions_ingress {
namespace {

std::string request(std::string_view body) {
  auto r = translate_completions_request(body);
  return r ? r->dump() : "error: " + r.error().message();
}

TEST(CompletionsRequest, PromptsAndRefusedFields) {
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"model":"m","prompt":["a","b"],"stop":"x","stream":true,"user":"u"})",
       R"({"model":"m","max_tokens":32000,"stop_sequences":["x"],"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"a\nb"}]}]})"},
      {R"({"model":"m","prompt":" p ","n":1,"echo":false,"logprobs":3,"max_tokens":7})",
       R"({"model":"m","max_tokens":7,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":" p "}]}]})"},
      {R"({"model":"m","prompt":[]})", "error: request contains no prompt"},
      {R"({"model":"m","prompt":"  ","n":2})", "error: request contains no prompt"},
      {R"({"model":"m"})", "error: request contains no prompt"},
      {R"({"model":"m","prompt":[1,2]})",
       "error: request field `prompt:token_ids` cannot be honoured on this gateway"},
      {R"({"model":"m","prompt":3})",
       "error: request field `prompt` cannot be honoured on this gateway"},
      {R"({"model":"m","prompt":"p","n":2})",
       "error: request field `n` cannot be honoured on this gateway"},
      {R"({"model":"m","prompt":"p","logprobs":true})",
       "error: request field `logprobs` cannot be honoured on this gateway"},
      {R"({"model":"m","prompt":"p","suffix":""})",
       "error: request field `suffix` cannot be honoured on this gateway"},
      {R"({"model":"m","prompt":"p","best_of":1})",
       "error: request field `best_of` cannot be honoured on this gateway"},
      {R"({"prompt":"p"})", "error: request is missing a model"},
      {"[]", "error: request body is not a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.body), c.expected) << c.body;
}

TEST(CompletionsAnswer, ObjectChunksAndStream) {
  auto answer = text_completion_from_messages(
      R"({"id":"a","model":"x","content":[{"type":"text","text":"hi"}],"stop_reason":"max_tokens"})",
      "fb");
  ASSERT_TRUE(answer);
  answer->erase("created");
  EXPECT_EQ(
      answer->dump(),
      R"({"id":"a","model":"x","usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_details":{"cached_tokens":0,"cached_creation_tokens":0,"cache_write_tokens":0}},"object":"text_completion","choices":[{"index":0,"text":"hi","logprobs":null,"finish_reason":"length"}]})");
  EXPECT_FALSE(text_completion_from_messages("x", std::nullopt));

  const auto chunk = completion_chunk(Json::parse(
      R"({"id":"c","created":1,"model":"m","usage":{"u":1},"choices":[{"index":2,"delta":{"content":"piece"}},{"index":-1,"delta":{"content":null},"finish_reason":"stop"},{"index":1.0,"delta":{}},7]})"));
  EXPECT_EQ(
      chunk.dump(),
      R"({"id":"c","created":1,"model":"m","object":"text_completion","usage":{"u":1},"choices":[{"index":2,"text":"piece","logprobs":null,"finish_reason":null},{"index":0,"text":"","logprobs":null,"finish_reason":"stop"},{"index":0,"text":"","logprobs":null,"finish_reason":null},{"index":0,"text":"","logprobs":null,"finish_reason":null}]})");
  // An error object keeps its text from the Completions client.
  EXPECT_EQ(completion_chunk(Json::parse(R"({"error":{"message":"m","type":"t"}})")).dump(),
            R"({"object":"text_completion","choices":[]})");

  EXPECT_EQ(completion_stream_body("", "fb"), "data: [DONE]\n\n");
  const std::string body = completion_stream_body(
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"a\"}}\n",
      "fb");
  EXPECT_EQ(body,
            "data: {\"id\":\"\",\"created\":0,\"model\":\"fb\",\"object\":\"text_completion\","
            "\"choices\":[{\"index\":0,\"text\":\"a\",\"logprobs\":null,\"finish_reason\":null}]}"
            "\n\ndata: [DONE]\n\n");
}

}  // namespace
}  // namespace dorv::completions_ingress
