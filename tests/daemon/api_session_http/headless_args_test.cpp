#include "daemon/api_session_http/headless_args.hpp"

#include <gtest/gtest.h>

namespace dorv::daemon::api_session_http {
namespace {

using Args = std::vector<std::string>;

TEST(HeadlessArgs, OutputOptionRemoval) {
  struct Case {
    Args in;
    const char* backend;
    Args out;
  };
  const Case cases[] = {
      {{"claude", "--model", "m", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages", "-p", "hi"},
       "claude",
       {"claude", "--model", "m", "-p", "hi"}},
      {{"claude", "-p", "hi"}, "claude", {"claude", "-p", "hi"}},
      {{"claude", "x", "--output-format", "a"}, "claude", {"claude", "x"}},
      {{"codex", "exec", "--json", "--json", "hi"}, "codex", {"codex", "exec", "--json", "hi"}},
      {{"codex", "exec", "hi"}, "codex", {"codex", "exec", "hi"}},
      {{"agy", "--json", "--output-format"}, "antigravity", {"agy", "--json", "--output-format"}},
      {{"codex", "--JSON"}, "codex", {"codex", "--JSON"}},
  };
  for (auto c : cases) {
    strip_output_options(c.in, c.backend);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(HeadlessArgs, CodexAndClaudeEdits) {
  Args initial = {"codex", "--yolo", "exec", "prompt"};
  ASSERT_TRUE(insert_codex_exec_args(initial, false, "").has_value());
  EXPECT_EQ(initial, (Args{"codex", "--yolo", "exec", "--json", "prompt"}));
  Args resumed = {"codex", "exec", "prompt", "exec"};
  ASSERT_TRUE(insert_codex_exec_args(resumed, true, "abc").has_value());
  EXPECT_EQ(resumed, (Args{"codex", "exec", "resume", "--json", "abc", "prompt", "exec"}));
  Args none = {"codex", "prompt"};
  EXPECT_EQ(insert_codex_exec_args(none, false, "").error().text,
            "Codex headless plan is missing exec");

  Args claude = {"claude", "--model", "m", "-p", "hi", "-p"};
  ASSERT_TRUE(insert_claude_print_args(claude, "--session-id", "u-1").has_value());
  EXPECT_EQ(claude, (Args{"claude", "--model", "m", "--output-format", "stream-json", "--verbose",
                          "--session-id", "u-1", "-p", "hi", "-p"}));
  Args nop = {"claude", "hi"};
  EXPECT_EQ(insert_claude_print_args(nop, "--resume", "x").error().text,
            "Claude headless plan is missing -p");
}

TEST(HeadlessArgs, BoardAndSoulVariablesAreStripped) {
  EnvList env = {{"PATH", "/bin"},        {"DORV_BOARD_ID", "a"},    {"dorv_soul_dir", "/s"},
                 {"DORV_BOARD_IDX", "b"}, {"dorv_board_id", "c"},    {"DORV_BOARD_PARENT", "p"},
                 {"DORV_SOUL_ORG", "o"},  {"DORV_BOARD_OWNER", "w"}, {"HOME", "/h"}};
  strip_board_and_soul_env(env);
  EXPECT_EQ(
      env,
      (EnvList{{"PATH", "/bin"}, {"DORV_BOARD_IDX", "b"}, {"dorv_board_id", "c"}, {"HOME", "/h"}}));
}

}  // namespace
}  // namespace dorv::daemon::api_session_http
