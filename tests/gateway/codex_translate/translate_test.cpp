// The newest turn of a Messages conversation as Responses input items.
#include "gateway/codex_translate/translate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"

namespace dorv::codex_translate {
namespace {

namespace ma = messages_api;

std::string values_text(const std::vector<Json>& values) {
  std::string out;
  for (const auto& v : values) out += strict_json::to_text(v) + "\n";
  return out;
}

std::string turn(std::string_view body) {
  auto r = translate_new_turn(body);
  return r ? values_text(*r) : "error: " + r.error().message();
}

std::string msg(std::string_view role, std::string_view text) {
  return fmt::format(R"({{"role":"{}","content":"{}"}})", role, text);
}

std::string body_of(std::initializer_list<std::string> messages) {
  std::string out = R"({"model":"m","messages":[)";
  bool first = true;
  for (const auto& m : messages) {
    if (!first) out += ",";
    first = false;
    out += m;
  }
  return out + "]}";
}

TEST(NewTurn, StartsAfterTheLastAssistantMessage) {
  auto user = [](std::string_view t) {
    return fmt::format(
               R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}})",
               t) +
           "\n";
  };
  struct Case {
    std::string body;
    std::string items;
  };
  const Case cases[] = {
      {body_of({msg("user", "a"), msg("assistant", "b"), msg("user", "c"), msg("user", "d")}),
       user("c") + user("d")},
      {body_of({msg("user", "a"), msg("assistant", "b")}),
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"b"}]})"
       "\n"},
      {body_of({msg("user", "a"), msg("user", "b"), msg("user", "c")}), user("c")},
      {body_of({msg("user", "a")}), user("a")},
      {body_of({msg("Assistant", "a"), msg("user", "b")}), user("b")},
      {R"({"system":[{"type":"x"}],"model":7,"messages":[{"role":"user","content":"a"}]})",
       "error: could not decode request: invalid type: integer `7`, expected a string at line 1 "
       "column 34"},
      {R"({"model":"m","system":42,"messages":[]})",
       "error: could not decode request: data did not match any variant of untagged enum "
       "SystemPrompt at line 1 column 24"},
      {R"({"model":"x","system":"odd","tools":[],"messages":[]})",
       "error: messages must not be empty"},
      {body_of({msg("user", "a")}) + " x",
       "error: could not decode request: trailing characters at line 1 column 58"},
      {R"({"system":[{"type":"odd"}],"messages":[{"role":"user","content":"a"}]})"
       "\n",
       user("a")},
  };
  for (const auto& c : cases) EXPECT_EQ(turn(c.body), c.items) << c.body;
}

// A Fernet-shaped token: version byte 0x80 ("gA"), 89 bytes (57 + 16k) in 119 letters.
std::string fernet_token() {
  return "gAAAAA" + std::string(113, 'A');
}

TEST(TranslateMessage, BlocksBecomeItemsInOrder) {
  const std::string long_id(80, 'x');
  const std::string body = body_of({
      R"({"role":"user","content":[{"type":"text","text":"look"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},)"
      R"({"type":"image","source":{"type":"url","url":"https://x/y.png"}},)"
      R"({"type":"image","source":{"type":"file","id":"f"}}]})",
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":")" +
          fernet_token() +
          R"("},{"type":"thinking","signature":"short"},{"type":"redacted_thinking","data":"d"},)"
          R"({"type":"text","text":"ok"},)"
          R"({"type":"tool_use","id":")" +
          long_id +
          R"(","name":"Read","input":{"b":1,"a":2}},)"
          R"({"type":"tool_use","id":"t2","name":"Glob"},)"
          R"({"type":"tool_use","id":"t3","name":"Edit","input":"{\"p\":1}"},)"
          R"({"type":"tool_use","id":"t4","name":"Edit","input":"[1]"}]})",
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"two",)"
      R"("is_error":true},{"type":"tool_result","tool_use_id":"t3"},)"
      R"({"type":"tool_result","tool_use_id":"t4","content":[{"type":"text","text":"p"},)"
      R"({"type":"image","source":{"type":"url","url":"u"}},{"type":"thinking"}]},)"
      R"({"type":"tool_result","tool_use_id":"t5","content":[{"type":"thinking"}]},)"
      R"({"type":"text","text":"next"}]})",
      R"({"role":"developer","content":[{"type":"text","text":"rule"}]})",
  });
  auto request = ma::parse_messages_request(body);
  ASSERT_TRUE(request) << request.error().message();
  std::vector<ma::InputItem> items;
  const ShellCallIds none;
  for (const auto& m : request->messages) ASSERT_TRUE(translate_message(m, items, none));
  auto values = collect_translated_values(items);
  ASSERT_TRUE(values);
  const std::string clamped = clamp_tool_id(long_id);
  EXPECT_EQ(clamped.size(), 64u);
  EXPECT_EQ(
      values_text(*values),
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"look"},)"
      R"({"type":"input_image","image_url":"data:image/png;base64,QUJD"},)"
      R"({"type":"input_image","image_url":"https://x/y.png"}]})"
      "\n"
      R"({"type":"reasoning","summary":[],"encrypted_content":")" +
          fernet_token() +
          "\"}\n"
          R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]})"
          "\n"
          R"({"type":"function_call","call_id":")" +
          clamped +
          R"(","name":"Read","arguments":"{\"b\":1,\"a\":2}"})"
          "\n"
          R"({"type":"function_call","call_id":"t2","name":"Glob","arguments":"{}"})"
          "\n"
          R"({"type":"function_call","call_id":"t3","name":"Edit","arguments":"{\"p\":1}"})"
          "\n"
          R"({"type":"function_call","call_id":"t4","name":"Edit","arguments":"\"[1]\""})"
          "\n"
          R"({"type":"function_call_output","call_id":"t2","output":"ERROR: two"})"
          "\n"
          R"({"type":"function_call_output","call_id":"t3","output":""})"
          "\n"
          R"({"type":"function_call_output","call_id":"t4","output":[{"type":"input_text",)"
          R"("text":"p"},{"type":"input_image","image_url":"u"}]})"
          "\n"
          R"({"type":"function_call_output","call_id":"t5","output":""})"
          "\n"
          R"({"type":"message","role":"user","content":[{"type":"input_text","text":"next"}]})"
          "\n"
          R"({"type":"message","role":"user","content":[{"type":"input_text",)"
          R"("text":"<system-reminder>rule</system-reminder>"}]})"
          "\n");
}

TEST(TranslateMessage, ClampsIdsOnCharacterBoundaries) {
  EXPECT_EQ(clamp_tool_id(std::string(64, 'a')), std::string(64, 'a'));
  const std::string id = std::string(46, 'a') + "\xC3\xA9" + std::string(20, 'b');
  const std::string c = clamp_tool_id(id);
  EXPECT_EQ(c.substr(0, 47), std::string(46, 'a') + "_");
  EXPECT_EQ(c.size(), 63u);
  EXPECT_EQ(clamp_tool_id(id), c);
}

TEST(TranslateMessage, EncryptedReasoningShape) {
  struct Case {
    std::string signature;
    bool encrypted;
  };
  const Case cases[] = {
      {fernet_token(), true},
      {fernet_token() + "=", true},
      {fernet_token() + "==", false},  // more padding than the length allows
      {"gAAAAA" + std::string(113, '_'), true},
      {"gAAAAA" + std::string(113, '/'), true},
      {"gAAAAA" + std::string(112, '_') + "/", false},  // two alphabets at once
      {fernet_token() + " ", false},
      {"gAAAAA" + std::string(70, 'A'), false},   // 57 bytes: the right shape, too short
      {"gAAAAA" + std::string(114, 'A'), false},  // 90 bytes
      {"hAAAAA" + std::string(113, 'A'), false},
      {"short", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_encrypted_reasoning(c.signature), c.encrypted) << c.signature;
}

TEST(TranslateMessage, LongShellResultsAreSpilled) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("dorv-translate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string long_out(100, 'z');
  const std::string body = body_of({
      R"({"role":"assistant","content":[{"type":"tool_use","id":"sh","name":"Bash","input":{}},)"
      R"({"type":"tool_use","id":"rd","name":"Read","input":{}}]})",
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"sh","content":")" +
          long_out + R"("},{"type":"tool_result","tool_use_id":"rd","content":")" + long_out +
          R"("}]})",
  });
  auto request = ma::parse_messages_request(body);
  ASSERT_TRUE(request) << request.error().message();
  const auto shell = collect_shell_call_ids(request->messages);
  EXPECT_EQ(shell, ShellCallIds{"sh"});
  std::vector<ma::InputItem> items;
  ASSERT_TRUE(translate_message(request->messages[1], items, shell, {10, dir.string()}));
  ASSERT_EQ(items.size(), 2u);
  const auto& spilled = std::get<ma::FunctionCallOutputItem>(items[0].value);
  const auto& kept = std::get<ma::FunctionCallOutputItem>(items[1].value);
  EXPECT_EQ(std::get<std::string>(kept.output.value), long_out);
  const auto& text = std::get<std::string>(spilled.output.value);
  EXPECT_TRUE(text.starts_with("zzzzz\n[dorv: output truncated")) << text;
  EXPECT_NE(text.find(dir.string()), std::string::npos) << text;

  // A spill that cannot be written fails the message, and the caller gets the reason.
  std::vector<ma::InputItem> failed;
  auto r = translate_message(request->messages[1], failed, shell,
                             {10, (dir / "missing" / "deeper").string()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not spill shell tool output: "))
      << r.error().message();
  std::filesystem::remove_all(dir);
}

TEST(TranslateMessage, ShellIdsComeFromTheWholeConversation) {
  const std::string body = body_of({
      msg("user", "go"),
      R"({"role":"assistant","content":[{"type":"tool_use","id":"s1","name":"shell_command"},)"
      R"({"type":"tool_use","id":"s2","name":"BASH"}]})",
      R"({"role":"assistant","content":"text form"})",
      R"({"role":"user","content":[{"type":"tool_use","id":"s3","name":"exec_command"}]})",
  });
  auto request = ma::parse_messages_request(body);
  ASSERT_TRUE(request);
  EXPECT_EQ(collect_shell_call_ids(request->messages), (ShellCallIds{"s1", "s3"}));
}

}  // namespace
}  // namespace dorv::codex_translate
