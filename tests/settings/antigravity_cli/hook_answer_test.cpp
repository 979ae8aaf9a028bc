#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/antigravity_cli/hooks.hpp"

namespace {

using dorv::antigravity_cli::hooks::is_antigravity_payload;
using dorv::antigravity_cli::hooks::Json;
using dorv::antigravity_cli::hooks::translate_hook_output;

Json pre(const char* inner) {
  return Json::parse(std::string(R"({"hookSpecificOutput":)") + inner + "}");
}

TEST(AntigravityHookAnswer, PreToolUseTable) {
  struct Case {
    std::optional<Json> answer;
    int status;
    const char* want;
  } cases[] = {
      {std::nullopt, 0, R"({"decision":"allow"})"},
      {std::nullopt, 2, R"({"decision":"deny","reason":"blocked by dorv safety hook"})"},
      {pre(R"({"permissionDecision":"ask"})"), 0, R"({"decision":"ask"})"},
      // A blocking status is never turned into a pass by the answer beside it.
      {pre(R"({"permissionDecision":"ask"})"), 2,
       R"({"decision":"deny","reason":"blocked by dorv safety hook"})"},
      {pre(R"({"permissionDecision":"allow","permissionDecisionReason":"ok"})"), 2,
       R"({"decision":"deny","reason":"ok"})"},
      {pre(R"({"permissionDecision":"Deny"})"), 0, R"({"decision":"allow"})"},
      {pre(R"({"permissionDecision":"deny","permissionDecisionReason":""})"), 0,
       R"({"decision":"deny","reason":"blocked by dorv safety hook"})"},
      {pre(R"({"permissionDecision":"deny","permissionDecisionReason":5,"additionalContext":"c"})"),
       0, R"({"decision":"deny","reason":"blocked by dorv safety hook"})"},
      {pre(R"({"permissionDecision":"allow","additionalContext":"ctx"})"), 0,
       R"({"decision":"allow","reason":"ctx"})"},
      {pre(R"({"permissionDecision":"allow","updatedInput":[1]})"), 0, R"({"decision":"allow"})"},
      {pre(R"({"permissionDecision":"allow","updatedInput":{"a":1}})"), 0,
       R"({"decision":"allow","overwrite":{"a":1}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(translate_hook_output("PreToolUse", c.answer, c.status).dump(), c.want)
        << (c.answer ? c.answer->dump() : "none") << " status " << c.status;
}

TEST(AntigravityHookAnswer, StopAndOtherEvents) {
  EXPECT_EQ(
      translate_hook_output("Stop", Json::parse(R"({"decision":"block","reason":"r"})"), 0).dump(),
      R"({"decision":"continue","reason":"r"})");
  EXPECT_EQ(translate_hook_output("Stop", std::nullopt, 2).dump(), R"({"decision":"continue"})");
  EXPECT_EQ(
      translate_hook_output("Stop", Json::parse(R"({"decision":"block","reason":""})"), 0).dump(),
      R"({"decision":"continue"})");
  EXPECT_EQ(translate_hook_output("Stop", Json::parse(R"({"decision":"other"})"), 0).dump(),
            R"({"decision":"allow"})");
  EXPECT_EQ(translate_hook_output("PostToolUse", pre(R"({"permissionDecision":"deny"})"), 2).dump(),
            "{}");
}

TEST(AntigravityHookAnswer, DialectTest) {
  EXPECT_TRUE(is_antigravity_payload(Json::parse(R"({"toolCall":{}})")));
  EXPECT_FALSE(is_antigravity_payload(Json::parse(R"({"toolCall":null})")));
  EXPECT_TRUE(
      is_antigravity_payload(Json::parse(R"({"conversationId":"c","invocationNum":null})")));
  EXPECT_FALSE(is_antigravity_payload(Json::parse(R"({"conversationId":"","workspacePaths":[]})")));
  EXPECT_FALSE(is_antigravity_payload(Json::parse(R"({"conversationId":"c"})")));
  EXPECT_FALSE(is_antigravity_payload(Json::parse(R"([1])")));
}

}  // namespace
