// Session flag request lines and the daemon's reply lines keep their bytes: each line is read,
// answered and (for a get) handed back as it was stored.
#include "daemon/session_flags/session_flags.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dorv::daemon::session_flags {
namespace {

// Takes one line through the parser and the handler. The two failures stay apart: "unread" when
// the parser refuses the line, "unserved" when a parsed request gets no reply.
std::string answer(SessionFlags& flags, std::string_view line) {
  auto request = parse_session_flag_request(line);
  if (!request) return "unread";
  return handle_session_flag_request(flags, *request).value_or("unserved");
}

TEST(SessionFlagLines, SetAndGetKeepTheValueAsSent) {
  SessionFlags flags;
  // One store serves the steps in turn, so their order matters: the first get runs before any set
  // and gives null, the third step reads what the second stored. Request keys may come in any
  // order and an extra one is ignored, while inside the value "b" stays before "a".
  const std::pair<const char*, const char*> steps[] = {
      {R"({"session_flag_op":"get","session_id":"s","key":"k"})",
       "{\"session_flag_op\":\"get\",\"value\":null}\n"},
      {R"({"session_flag_op":"set","session_id":"s","key":"k","value":{"b":[1,2.5,"é\n"],"a":null}})",
       "{\"session_flag_op\":\"set\"}\n"},
      {R"({"key":"k","session_id":"s","session_flag_op":"get","extra":1})",
       "{\"session_flag_op\":\"get\",\"value\":{\"b\":[1,2.5,\"é\\n\"],\"a\":null}}\n"},
      // A null value is stored as null and read back as null.
      {R"({"session_flag_op":"set","session_id":"s","key":"n","value":null})",
       "{\"session_flag_op\":\"set\"}\n"},
      {R"({"session_flag_op":"get","session_id":"s","key":"n"})",
       "{\"session_flag_op\":\"get\",\"value\":null}\n"},
      {R"({"session_flag_op":"set","session_id":"s","key":"t","value":true})",
       "{\"session_flag_op\":\"set\"}\n"},
      {R"({"session_flag_op":"get","session_id":"s","key":"t"})",
       "{\"session_flag_op\":\"get\",\"value\":true}\n"},
      {R"({"session_flag_op":"get","session_id":"other","key":"t"})",
       "{\"session_flag_op\":\"get\",\"value\":null}\n"},
  };
  for (const auto& [line, reply] : steps) EXPECT_EQ(answer(flags, line), reply) << line;
  // The get for "other" leaves no entry behind: only a session that was set is listed.
  EXPECT_EQ(session_ids(flags), std::vector<std::string>{"s"});
  forget_session(flags, "s");
  EXPECT_TRUE(session_ids(flags).empty());
}

TEST(SessionFlagLines, ARefusalCarriesItsReason) {
  EXPECT_EQ(
      refused_reply_line("worktree consent is recorded only from the agent's own prompt hook"),
      "{\"session_flag_op\":\"refused\",\"error\":\"worktree consent is recorded only "
      "from the agent's own prompt hook\"}\n");
  // Quotes and the line feed inside the reason are escaped, so the raw line feed at the end is the
  // only one in the reply.
  EXPECT_EQ(refused_reply_line("a \"b\"\n"),
            "{\"session_flag_op\":\"refused\",\"error\":\"a \\\"b\\\"\\n\"}\n");
}

TEST(SessionFlagLines, PlanModeEventsAndBadLines) {
  SessionFlags flags;
  // An event this build cannot read changes nothing, and is still answered.
  EXPECT_EQ(answer(flags, R"({"session_flag_op":"loop_plan_mode","session_id":"p","event":7})"),
            "{\"session_flag_op\":\"set\"}\n");
  EXPECT_EQ(answer(flags, R"({"session_flag_op":"get","session_id":"p","key":"loop_plan_mode"})"),
            "{\"session_flag_op\":\"get\",\"value\":null}\n");
  EXPECT_EQ(
      answer(flags, R"({"session_flag_op":"loop_plan_mode","session_id":"p","event":"Prompt"})"),
      "{\"session_flag_op\":\"set\"}\n");
  // The stored form is left open: the check asks only that "Prompt" turned the null read above
  // into something else.
  const auto after =
      answer(flags, R"({"session_flag_op":"get","session_id":"p","key":"loop_plan_mode"})");
  EXPECT_NE(after, "{\"session_flag_op\":\"get\",\"value\":null}\n") << after;
  // Between them these lines cover empty text, documents that are not objects, an unknown or
  // absent op, absent fields, a numeric session id and text after the document. A set without
  // "value" is refused while a set with an explicit null is stored, so the parser has to tell
  // absent from null.
  for (const char* bad : {"", "[]", "5", R"({"session_flag_op":"drop","session_id":"s"})",
                          R"({"session_flag_op":"get","session_id":"s"})",
                          R"({"session_flag_op":"set","session_id":"s","key":"k"})",
                          R"({"session_flag_op":"get","session_id":1,"key":"k"})",
                          R"({"session_flag_op":"get","session_id":"s","key":"k"} x)",
                          R"({"session_id":"s","key":"k"})"})
    EXPECT_EQ(answer(flags, bad), "unread") << bad;
}

}  // namespace
}  // namespace dorv::daemon::session_flags
