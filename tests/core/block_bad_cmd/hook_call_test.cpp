// The tool call of every agent dialect normalised into one record, and the answer documents.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/block_bad_cmd/hook_answer.hpp"
#include "core/block_bad_cmd/hook_call.hpp"

namespace bb = dorv::block_bad_cmd;
using bb::Json;

namespace {

// A missing record is reported with the payload and replaced by an empty one, so the caller's
// field checks still run without touching an empty optional.
bb::HookToolCall read(const char* text, const char* cwd = "/default") {
  auto call = bb::read_hook_tool_call(Json::parse(text), cwd);
  EXPECT_TRUE(call.has_value()) << text;
  return call.value_or(bb::HookToolCall{});
}

TEST(HookToolCall, DialectsAndAliases) {
  auto claude = read(R"({"tool_name":"Bash","tool_input":{"command":"ls -la"},"cwd":"/repo"})");
  EXPECT_EQ(claude.tool_name, "Bash");
  EXPECT_EQ(claude.command, "ls -la");
  EXPECT_EQ(claude.cwd, "/repo");

  // The relative Cwd is joined to the first workspace path, '/w' and 'sub' giving '/w/sub', and
  // conversationId fills the session id.
  auto agy = read(R"({"toolCall":{"name":"run_command","args":{"CommandLine":"dir","Cwd":"sub"}},)"
                  R"("workspacePaths":["/w"],"conversationId":"c"})");
  EXPECT_EQ(agy.command, "dir");
  EXPECT_EQ(agy.cwd, "/w/sub");
  EXPECT_EQ(agy.session_id, "c");

  // A command array is joined with spaces into one text, and an absolute workdir takes the place
  // of the default folder.
  auto codex = read(R"({"tool_name":"shell","tool_input":{"command":["bash","-lc","ls"],)"
                    R"("workdir":"/tmp"}})");
  EXPECT_EQ(codex.command, "bash -lc ls");
  EXPECT_EQ(codex.cwd, "/tmp");

  // For exec_command an array under 'cmd' is not joined as it is for 'command' above; the command
  // stays empty.
  EXPECT_EQ(read(R"({"tool_name":"exec_command","tool_input":{"cmd":["ls"]}})").command, "");
  EXPECT_EQ(read(R"({"tool_name":7})").tool_name, "?");
  EXPECT_EQ(read(R"({})").tool_name, "?");
  // The first alias present decides, whatever its value.
  EXPECT_EQ(read(R"({"tool_name":"Bash","toolName":"Edit"})").tool_name, "Bash");
  EXPECT_EQ(read(R"({"tool_name":null,"toolName":"Edit"})").tool_name, "?");
  // The folder is looked up differently from the tool name: an empty cwd gives way to the
  // workspace path, and one that is not a string to the default.
  EXPECT_EQ(read(R"({"cwd":"","workspacePaths":["/w"]})").cwd, "/w");
  EXPECT_EQ(read(R"({"cwd":5})").cwd, "/default");
  // An empty session_id still hides the later alias, and the result is no value, not an empty
  // string.
  EXPECT_FALSE(read(R"({"session_id":"","sessionId":"s"})").session_id.has_value());
  // For the command text a value of the wrong type is passed over, so 'script' is used; with no
  // other field the command is empty.
  EXPECT_EQ(read(R"({"tool_input":{"command":5,"script":"echo hi"}})").command, "echo hi");
  EXPECT_EQ(read(R"({"tool_input":{"command":5}})").command, "");
  EXPECT_EQ(read(R"({"tool_input":{"argv":["echo",1,true]}})").command, "echo 1 true");
  // A script element stays one word of the text the analysers read.
  EXPECT_EQ(
      read(R"({"tool_name":"shell","tool_input":{"command":["bash","-lc","rm -rf 'x'"]}})").command,
      R"(bash -lc 'rm -rf '"'"'x'"'"'')");
  EXPECT_EQ(read(R"({"tool_input":"raw text"})").command, "raw text");
  EXPECT_FALSE(bb::read_hook_tool_call(Json::parse("[1]"), "/").has_value());
}

// The default working directory is asked for only when the payload names none, and then the
// workdir of a shell call is joined to it as to a named one.
TEST(HookToolCall, TheDefaultCwdIsAskedOnlyWhenNeeded) {
  // Counts the calls of the default folder callback, so the checks can tell a value that was never
  // asked for from one that was asked for and dropped.
  int asked = 0;
  auto here = [&] {
    ++asked;
    return std::string("/here");
  };
  for (const char* named : {R"({"cwd":"/repo"})", R"({"cwdPath":"/repo"})",
                            R"({"cwd":"","workspacePaths":["/repo"]})"})
    EXPECT_EQ(bb::read_hook_tool_call(Json::parse(named), here)->cwd, "/repo") << named;
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(bb::read_hook_tool_call(Json::parse(R"({"cwd":""})"), here)->cwd, "/here");
  EXPECT_EQ(bb::read_hook_tool_call(
                Json::parse(R"({"tool_name":"shell","tool_input":{"command":"ls","workdir":"s"}})"),
                here)
                ->cwd,
            "/here/s");
  // One call for the empty cwd and one for the relative workdir. The payload refused below, being
  // no object, adds none.
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(bb::read_hook_tool_call(Json::parse("[1]"), here).has_value());
  EXPECT_EQ(asked, 2);
}

TEST(HookToolCall, Vocabulary) {
  // The key is the part after the last dot in lower case. 'name.' leaves an empty key, which is
  // not a shell tool.
  EXPECT_EQ(bb::tool_name_key("mcp.tools.Bash"), "bash");
  EXPECT_EQ(bb::tool_name_key("name."), "");
  EXPECT_TRUE(bb::is_shell_tool_name("functions.shell"));
  EXPECT_TRUE(bb::is_shell_tool_name("CommandPrompt"));
  EXPECT_FALSE(bb::is_shell_tool_name("name."));
  EXPECT_FALSE(bb::is_shell_tool_name("Read"));
  EXPECT_TRUE(bb::is_agent_spawn_tool("Agent"));
  EXPECT_TRUE(bb::is_agent_spawn_tool("SPAWN_AGENT"));
  // Both fields are present so that the tool name has to decide: run_command takes CommandLine,
  // and exec_command knows neither and gets a null pointer.
  Json input = Json::parse(R"({"command":"a","CommandLine":"b"})");
  ASSERT_NE(bb::tool_input_command_field("run_command", input), nullptr);
  EXPECT_EQ(*bb::tool_input_command_field("run_command", input), "b");
  EXPECT_EQ(bb::tool_input_command_field("exec_command", input), nullptr);
}

TEST(HookAnswer, CaptureSlot) {
  EXPECT_EQ(bb::deny_answer("x").dump(),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"x"}})");
  // Until the slot is armed a capture is turned down and returns false.
  EXPECT_FALSE(bb::capture_answer(bb::advisory_answer("a")));
  // Once armed, the slot keeps the latest document, so 'second' replaces 'first'. The raw text
  // that is no JSON is reported as captured but leaves that document in place. Taking the answer
  // empties and disarms the slot, so the second take finds nothing and the last raw capture
  // returns false.
  bb::arm_answer_capture();
  bb::emit_answer(bb::advisory_answer("first"));
  bb::emit_answer(bb::allow_with_reason_answer("second"));
  EXPECT_TRUE(bb::capture_raw_answer("not json"));
  auto held = bb::take_captured_answer();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)["hookSpecificOutput"]["permissionDecisionReason"], "second");
  EXPECT_FALSE(bb::take_captured_answer().has_value());
  EXPECT_FALSE(bb::capture_raw_answer("{}"));
}

}  // namespace
