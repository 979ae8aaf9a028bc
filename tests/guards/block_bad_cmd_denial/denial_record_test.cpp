/*
 * Checks the JSON record of a refused command: key order, escaping and nulls, first as a returned
 * string and then as a line in the log. The log part needs a GuardSession alive before the call,
 * because the file is read back from below that session's home.
 */
#include "guards/block_bad_cmd_denial/denial_record.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_denial {

using block_bad_cmd::HookToolCall;
namespace {

TEST(BadCmdDenialRecord, FieldsInOrderWithNullSources) {
  HookToolCall call;
  call.tool_name = "Bash";
  call.cwd = "/w";
  call.command = "rm -rf \"x\"";
  // The index 2 turns up in the record as the pointer "/bad_commands/2".
  DeniedRule rule{"no-rm", "rm*", false, RuleSource{"/h/.dorv/settings.json", 2, "user"},
                  "rm",    "rm"};
  EXPECT_EQ(bad_cmd_denial_record(rule, call, "/bin/dorv"),
            R"({"event":"bad_cmd_denied","rule_id":"no-rm","rule_match":"rm*","match_mode":"glob",)"
            R"("source_file":"/h/.dorv/settings.json","source_pointer":"/bad_commands/2",)"
            R"("source_layer":"user","matched_token":"rm","normalized_program":"rm",)"
            R"("hook_executable":"/bin/dorv","cwd":"/w","command":"rm -rf \"x\""})");
  // The same rule is changed step by step, so the later checks depend on these resets.
  rule.id.reset();
  rule.regex = true;
  rule.source.reset();
  const std::string none = bad_cmd_denial_record(rule, call, "");
  EXPECT_NE(
      none.find(
          R"("rule_id":null,"rule_match":"rm*","match_mode":"regex","source_file":null,"source_pointer":null,"source_layer":null)"),
      std::string::npos);
  // A source without a file: only the file is null.
  rule.source = RuleSource{std::nullopt, 0, "project"};
  EXPECT_NE(
      bad_cmd_denial_record(rule, call, "")
          .find(
              R"("source_file":null,"source_pointer":"/bad_commands/0","source_layer":"project")"),
      std::string::npos);
  // Created only here, since the calls above build strings and the next one writes.
  test::GuardSession s;
  log_bad_cmd_denial(rule, call);
  std::ifstream in(s.home() / ".dorv/tools/hooks/block-bad-cmd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(R"({"event":"bad_cmd_denied")"), std::string::npos);
  // The caller passes no executable path to the log call, and the path differs between machines,
  // so just its leading slash is checked.
  EXPECT_NE(ss.str().find("\"hook_executable\":\"/"), std::string::npos);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_denial
