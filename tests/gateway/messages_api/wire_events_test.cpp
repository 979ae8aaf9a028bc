// The agent CLIs' stream events that carry the CLI's own conversation id.
#include "gateway/messages_api/wire_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"

namespace dorv::messages_api {
namespace {

template <class F>
std::string outcome(F read, std::string_view line) {
  auto doc = strict_json::parse_document(line);
  if (!doc) return "not json: " + doc.error().message();
  auto r = read(*doc);
  return r ? std::string("ok") : r.error().message();
}

TEST(WireEvents, ReadingAndErrors) {
  struct Case {
    std::string line;
    std::string codex, claude, antigravity;
  };
  const std::string codex_type = "missing field `type`";
  const Case cases[] = {
      {R"({"type":"thread.started","thread_id":"t-1"})", "ok",
       "unknown variant `thread.started`, expected `system`", "missing field `event`"},
      {R"({"thread_id":"t-1","type":"thread.started"})", "ok",
       "unknown variant `thread.started`, expected `system`", "missing field `event`"},
      {R"({"type":"note","text":"x"})", "unknown variant `note`, expected `thread.started`",
       "unknown variant `note`, expected `system`", "missing field `event`"},
      {R"({"type":"thread.started"})", "missing field `thread_id`",
       "unknown variant `thread.started`, expected `system`", "missing field `event`"},
      {R"({"type":"thread.started","thread_id":null})", "invalid type: null, expected a string",
       "unknown variant `thread.started`, expected `system`", "missing field `event`"},
      {R"({"type":"system","type":"thread.started","thread_id":"t"})", "ok",
       "unknown variant `thread.started`, expected `system`", "missing field `event`"},
      {R"({"type":"system","subtype":"init","session_id":"s","extra":[1,2]})",
       "unknown variant `system`, expected `thread.started`", "ok", "missing field `event`"},
      {R"({"type":"system","subtype":0,"session_id":"s"})",
       "unknown variant `system`, expected `thread.started`", "ok", "missing field `event`"},
      {R"({"type":"system","subtype":"status"})",
       "unknown variant `system`, expected `thread.started`",
       "unknown variant `status`, expected `init`", "missing field `event`"},
      {R"({"type":"system","session_id":"s"})",
       "unknown variant `system`, expected `thread.started`", "missing field `subtype`",
       "missing field `event`"},
      {R"({"subtype":"init","session_id":"s"})", codex_type, codex_type, "missing field `event`"},
      {R"({"type":"system","subtype":"init"})",
       "unknown variant `system`, expected `thread.started`", "missing field `session_id`",
       "missing field `event`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier",
       "invalid type: integer `5`, expected variant identifier", "missing field `event`"},
      {R"({"event":"init","conversation_id":"c"})", codex_type, codex_type, "ok"},
      {R"({"event":"result","result":null})", codex_type, codex_type, "ok"},
      {R"({"event":"result"})", codex_type, codex_type, "missing field `result`"},
      {R"({"event":"done"})", codex_type, codex_type,
       "unknown variant `done`, expected `init` or `result`"},
      {R"(["thread.started","t-1"])", "ok", "unknown variant `thread.started`, expected `system`",
       "unknown variant `thread.started`, expected `init` or `result`"},
      {R"(["thread.started"])",
       "invalid length 0, expected struct variant CodexWireEvent::ThreadStarted with 1 element",
       "unknown variant `thread.started`, expected `system`",
       "unknown variant `thread.started`, expected `init` or `result`"},
      {R"(["system","init","s"])", "unknown variant `system`, expected `thread.started`",
       "invalid type: sequence, expected struct variant ClaudeWireEvent::System",
       "unknown variant `system`, expected `init` or `result`"},
      {R"(["init"])", "unknown variant `init`, expected `thread.started`",
       "unknown variant `init`, expected `system`",
       "invalid length 0, expected struct variant AntigravityWireEvent::Init with 1 element"},
      {R"("hello")",
       "invalid type: string \"hello\", expected internally tagged enum CodexWireEvent",
       "invalid type: string \"hello\", expected internally tagged enum ClaudeWireEvent",
       "invalid type: string \"hello\", expected internally tagged enum AntigravityWireEvent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_codex_wire_event, c.line), c.codex) << c.line;
    EXPECT_EQ(outcome(read_claude_wire_event, c.line), c.claude) << c.line;
    EXPECT_EQ(outcome(read_antigravity_wire_event, c.line), c.antigravity) << c.line;
  }
}

TEST(WireEvents, IdentifiersKeptAsReceived) {
  auto codex = read_codex_wire_event(
      *strict_json::parse_document(R"({"type":"thread.started","thread_id":""})"));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->thread_id, "");
  auto claude = read_claude_wire_event(
      *strict_json::parse_document(R"({"session_id":" s ","type":"system","subtype":"init"})"));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->system.session_id, " s ");
  auto result = read_antigravity_wire_event(
      *strict_json::parse_document(R"({"event":"result","result":{"b":1,"a":2}})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, AntigravityWireEvent::Kind::result);
  ASSERT_TRUE(result->result);
  EXPECT_EQ(strict_json::to_text(*result->result), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace dorv::messages_api
