// The hidden translate commands as a user runs them: one body on stdin, the translation on stdout,
// one line on stderr and exit code 2 for bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace {

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

Ran translate(const std::string& args, const std::string& input) {
  dorv::test::TempDir dir;
  std::ofstream(dir.path() / "in") << input;
  const std::string cmd = std::string(DORV_EXE) + " " + args + " <" + (dir.path() / "in").string() +
                          " 2>" + (dir.path() / "err").string();
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.code = WEXITSTATUS(::pclose(p));
  std::ifstream e(dir.path() / "err");
  r.err.assign(std::istreambuf_iterator<char>(e), {});
  return r;
}

TEST(TranslateCommands, OpenAiChatBothWays) {
  auto r = translate("__openai-chat-translate",
                     R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"
      "\n");
  r = translate("__openai-chat-translate", "");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "request body is not a JSON object\n");
  r = translate("__openai-chat-translate", R"({"model":"m"})");
  EXPECT_EQ(r.err, "request contains no messages\n");

  const std::string answer = R"({"id":"a","model":"x","content":[{"type":"text","text":"yo"}]})";
  r = translate("__openai-chat-translate --response --http", answer);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"id":"a","object":"chat.completion","created":)")) << r.out;
  EXPECT_TRUE(r.out.ends_with("}")) << r.out;
  r = translate("__openai-chat-translate --response", answer);
  EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  r = translate("__openai-chat-translate --response", "nope");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "request body is not a JSON object\n");

  const std::string stream =
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"a\"}}\n\n";
  r = translate("__openai-chat-translate --response --stream --for-model fm", stream);
  EXPECT_EQ(
      r.out,
      R"({"id":"","object":"chat.completion.chunk","created":0,"model":"fm","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})"
      "\n");
  r = translate("__openai-chat-translate --response --stream --http", "");
  EXPECT_EQ(r.out, "data: [DONE]\n\n");
}

}  // namespace

namespace {

TEST(TranslateCommands, OpenAiCompletionsBothWays) {
  auto r = translate("__openai-completions-translate", R"({"model":"m","prompt":"hi"})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"
      "\n");
  r = translate("__openai-completions-translate", R"({"model":"m","prompt":[1]})");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "request field `prompt:token_ids` cannot be honoured on this gateway\n");
  const std::string answer = R"({"id":"a","model":"x","content":[{"type":"text","text":"yo"}]})";
  r = translate("__openai-completions-translate --response --http", answer);
  EXPECT_TRUE(r.out.ends_with(R"("finish_reason":"stop"}]})")) << r.out;
  r = translate("__openai-completions-translate --response", answer);
  EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  r = translate("__openai-completions-translate --response --stream", "event: ping\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = translate("__openai-completions-translate --response --stream --http", "event: ping\n");
  EXPECT_EQ(r.out, "data: [DONE]\n\n");
}

}  // namespace

namespace {

TEST(TranslateCommands, OpenAiResponsesBothWays) {
  auto r = translate("__openai-responses-translate", R"({"model":"m","input":"hi"})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"model":"m","max_tokens":32000,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"
      "\n");
  r = translate("__openai-responses-translate", "");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "request body is not a JSON object\n");
  r = translate("__openai-responses-translate --response", "[]");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "request body is not a JSON object\n");
  r = translate("__openai-responses-translate --response --http", R"({"id":"a"})");
  EXPECT_TRUE(r.out.starts_with(R"({"id":"a","object":"response",)")) << r.out;
  EXPECT_TRUE(r.out.ends_with("}")) << r.out;
  r = translate("__openai-responses-translate --response --stream", "");
  EXPECT_EQ(r.out.find("event:"), std::string::npos);
  EXPECT_NE(r.out.find(R"("type":"response.failed","sequence_number":0})"), std::string::npos)
      << r.out;
  r = translate("__openai-responses-translate --response --stream --http", "");
  EXPECT_TRUE(r.out.starts_with("event: response.failed\ndata: {")) << r.out;
}

}  // namespace

namespace {

TEST(TranslateCommands, GeminiClientBothWays) {
  auto r = translate("__gemini-client-translate --model m --stream", R"({"contents":[]})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"model":"m","max_tokens":32000,"messages":[{"role":"user","content":[{"type":"text","text":""}]}],"stream":true})"
      "\n");
  r = translate("__gemini-client-translate", "{}");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "the request names no model\n");
  r = translate("__gemini-client-translate --response", R"({"content":[{"type":"image"}]})");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "cannot translate a `image` response block to a Gemini part\n");
  r = translate("__gemini-client-translate --response --http", R"({"content":[{"type":"image"}]})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(
      r.out,
      R"({"error":{"code":400,"message":"cannot translate a `image` response block to a Gemini part","status":"INVALID_ARGUMENT"}})");
  r = translate("__gemini-client-translate --response --stream --http", "");
  EXPECT_EQ(r.out, "");
}

}  // namespace

namespace {

TEST(TranslateCommands, GeminiUpstreamBothWays) {
  auto r = translate("__claude-gemini-translate --model g",
                     R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with(R"({"model":"g","contents":[{"role":"user","parts":[{"text":"hi"}]}],)"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("]}\n")) << r.out;
  r = translate("__claude-gemini-translate", R"({"model":"m","messages":[]})");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "the request carries no messages\n");

  // Answers: empty input is no answer whole, and no events streamed.
  for (const char* mode : {"--response --stream", "--response --stream --http"}) {
    r = translate(std::string("__claude-gemini-translate ") + mode, "");
    EXPECT_EQ(r.code, 0) << mode;
    EXPECT_EQ(r.out, "") << mode;
  }
  r = translate("__claude-gemini-translate --response", "");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "the response body is not a JSON object\n");
  const std::string malformed = R"({"candidates":[{"finishReason":"MALFORMED_FUNCTION_CALL"}]})";
  r = translate("__claude-gemini-translate --response", malformed);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Gemini response finished with MALFORMED_FUNCTION_CALL\n");
  r = translate("__claude-gemini-translate --response --http", malformed);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(
      r.out,
      R"({"type":"error","error":{"type":"api_error","message":"Gemini response finished with MALFORMED_FUNCTION_CALL"}})");
  r = translate("__claude-gemini-translate --response",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"id":"msg_gemini","type":"message","role":"assistant","model":"","content":[{"type":"text","text":"a"}],"stop_reason":"end_turn","stop_sequence":null})"
      "\n");
  // A stream without a finish reason still ends; plain mode writes one event per line.
  const std::string stream = R"(data: {"candidates":[{"content":{"parts":[{"text":"a"}]}}]})";
  r = translate("__claude-gemini-translate --response --stream --model m", stream);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
  EXPECT_TRUE(r.out.ends_with("{\"type\":\"message_stop\"}\n")) << r.out;
  r = translate("__claude-gemini-translate --response --stream --http", stream);
  EXPECT_TRUE(r.out.starts_with("event: message_start\ndata: {")) << r.out;
  EXPECT_TRUE(r.out.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"))
      << r.out;
}

}  // namespace
