// The conversation a Codex turn keeps: the canonical input of stored and new items, the check of
// calls and outputs, the history's limits and the compaction marks, and where a request picks up.
#include "gateway/codex_bridge/conversation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "gateway/codex_translate/translate.hpp"

namespace dorv::codex_bridge {
namespace {

using Json = nlohmann::ordered_json;

// An empty id leaves call_id out altogether, which gives the check below a call that no output can
// answer.
Json call(std::string_view id) {
  Json j = Json::parse(R"({"type":"function_call","name":"Bash","arguments":"{}"})");
  if (!id.empty()) j["call_id"] = id;
  return j;
}
Json output(std::string_view id) {
  Json j = Json::parse(R"({"type":"function_call_output","output":"ok"})");
  j["call_id"] = id;
  return j;
}
// The inner braces become one object because each pair starts with a string. Json is the ordered
// variant, so type stays ahead of text, and the text comparison in the compaction test relies on
// that order.
Json user(std::string_view text) {
  Json j = Json::parse(R"({"type":"message","role":"user","content":[]})");
  j["content"].push_back({{"type", "input_text"}, {"text", text}});
  return j;
}
Json developer() {
  return Json::parse(R"({"type":"message","role":"developer","content":[]})");
}

// Three sources are merged: the stored history, the full client request and the items of the
// current turn. Each result then goes through check_continuation, which gives nothing when calls
// and outputs pair up and a description of the mismatch when they do not.
TEST(CanonicalInput, StoredItemsBetweenDeveloperMessagesAndTheTurn) {
  // The current turn holds the last call's output.
  const std::vector<Json> history = {user("hi"), developer(), call("c1")};
  // The request repeats the whole conversation, but only its developer message is taken from here.
  // The user item and the call come from the history and the output from the turn, so four items
  // result and none appears twice.
  const std::vector<Json> request = {developer(), user("hi"), call("c1"), output("c1")};
  auto in = build_canonical_input(history, request, {output("c1")});
  ASSERT_EQ(in.input.size(), 4u);
  EXPECT_TRUE(is_developer_message(in.input[0]));
  EXPECT_EQ(in.input[1], user("hi"));  // the stored developer message never goes back
  EXPECT_EQ(in.input[2], call("c1"));
  EXPECT_EQ(in.input[3], output("c1"));
  // The output that answers c1 is part of the turn itself, so none had to be fetched from earlier
  // in the request.
  EXPECT_EQ(in.pending_outputs, 0u);
  EXPECT_FALSE(check_continuation(in.input, request));

  // The output sits in an earlier client message: picked up, right after the history.
  const std::vector<Json> later = {user("hi"), call("c1"), output("c1"), user("next")};
  in = build_canonical_input({user("hi"), call("c1")}, later, {user("next")});
  // The order is history (hi, c1), then the fetched output, then the turn. The output has to
  // follow its call directly after the history, and pending_outputs counts that one fetched item.
  ASSERT_EQ(in.input.size(), 4u);
  EXPECT_EQ(in.input[2], output("c1"));
  EXPECT_EQ(in.input[3], user("next"));
  EXPECT_EQ(in.pending_outputs, 1u);
  EXPECT_FALSE(check_continuation(in.input, later));

  // No output anywhere.
  in = build_canonical_input({user("hi"), call("c1")}, {user("hi"), user("next")}, {user("next")});
  // The input is now hi, c1, next. The call stays open, and since the pending items hold no output
  // for it either, the history is named as the source. The two user items give the count of 2 for
  // "message".
  auto v = check_continuation(in.input, {user("next")});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->source, "canonical_history");
  EXPECT_EQ(v->unmatched_call_count, 1u);
  EXPECT_EQ(v->input_kinds.at("message"), 2u);

  // An empty history sends the whole request, its orphaned outputs as text.
  in = build_canonical_input({}, {user("a"), output("gone")}, {output("gone")});
  // The turn passed in held only the output, yet both request items are sent, and turn_items
  // covers them all. An output whose call is nowhere in the input would fail the pairing check, so
  // it travels as a message.
  ASSERT_EQ(in.input.size(), 2u);
  EXPECT_EQ(in.input[1]["type"], "message");
  EXPECT_EQ(in.turn_items, in.input);
}

// The source depends on where the missing output is. If the pending items hold an output for the
// open call, extraction is named; otherwise the history is. An empty source in a row means that no
// violation is expected.
TEST(CanonicalInput, CheckCountsCallsAndOutputsInOrder) {
  struct Case {
    std::vector<Json> items;
    std::vector<Json> pending;
    std::uint64_t unmatched_calls, unmatched_outputs;
    std::string source;
  } cases[] = {
      {{call("")}, {}, 1, 0, "canonical_history"},
      {{output("a"), call("a")}, {}, 1, 1, "canonical_history"},
      {{call("a"), call("a"), output("a")}, {}, 1, 0, "canonical_history"},
      {{call("a"), call("a"), output("a"), output("a")}, {}, 0, 0, ""},
      {{call("a")}, {output("a")}, 1, 0, "pending_input_extraction"},
      {{call(""), call("a")}, {output("a")}, 2, 0, "canonical_history"},
  };
  // Matching runs in order and one for one. An output ahead of its call leaves both unmatched (1
  // and 1), and two calls with the same id need two outputs, so a single output leaves one call
  // open. In the last row the call without an id can never be answered, so the source stays with
  // the history although the other call has a pending output.
  for (const auto& c : cases) {
    auto v = check_continuation(c.items, c.pending);
    if (c.source.empty()) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v);
    EXPECT_EQ(v->unmatched_call_count, c.unmatched_calls);
    EXPECT_EQ(v->unmatched_output_count, c.unmatched_outputs);
    EXPECT_EQ(v->source, c.source);
  }
  // A type that is not a string, or an item that is not an object, is classified and does not
  // throw.
  EXPECT_EQ(classify_item_type(Json::parse(R"({"type":7})")), "other");
  EXPECT_EQ(classify_item_type(Json::array()), "other");
}

// One conversation is carried through the whole test, so each step depends on the state left by
// the step before it.
TEST(ConversationHistory, LimitsRefuseWholeListsAndMarksMove) {
  Conversation c;
  c.history_item_limit = 3;
  c.history_byte_limit = 200;
  // The resume state is set beforehand to show that a successful append clears it: positions
  // recorded for the old history no longer fit the longer one.
  c.continuation = codex_translate::TurnContinuation{{2}, 0};
  c.resume_known = true;
  // Both lists are added in one step and both count towards the limits.
  EXPECT_EQ(append_history(c, {user("a")}, {user("b")}), kAccepted);
  EXPECT_EQ(c.history.size(), 2u);
  EXPECT_FALSE(c.continuation);
  EXPECT_FALSE(c.resume_known);
  // history_bytes is a running total, which must stay equal to the sum of the entry sizes or the
  // byte limit would drift.
  std::uint64_t sum = 0;
  for (const auto& e : c.history) sum += e.size;
  EXPECT_EQ(c.history_bytes, sum);
  // Past the item limit, or one entry past the byte limit: nothing changes.
  EXPECT_EQ(append_history(c, {user("c"), user("d")}, {}), kHistoryFull);
  // Two entries are stored and the limit is three, so two more are refused as a whole, not cut to
  // the one that fits. A text of 300 bytes is over the 200-byte limit on its own and gets its own
  // code, because emptying the history would not make room for it.
  EXPECT_EQ(append_history(c, {user(std::string(300, 'x'))}, {}), kEntryTooLarge);
  EXPECT_EQ(c.history.size(), 2u);
  EXPECT_EQ(conversation_error_text(kEntryTooLarge), "Responses history item exceeds capacity");
  EXPECT_EQ(conversation_error_text(kHistoryFull), "Responses history capacity reached");
  EXPECT_EQ(conversation_error_text(kCapacityReached), "bridge conversation capacity reached");
  // A code outside the known ones falls through to the text for an invalid id.
  EXPECT_EQ(conversation_error_text(9), "invalid bridge conversation id");

  // A compaction to one item armed for rollback, then one more item, then compact-finished.
  c.rollback_armed = true;
  // Replacing the history disarms a pending rollback, so the flag has to be set again after the
  // replacement and not before it.
  EXPECT_EQ(replace_history(c, {user("compacted")}), kAccepted);
  EXPECT_FALSE(c.rollback_armed);
  c.rollback_armed = true;
  // The length marks how many entries to keep. The history grows from one to two entries, and
  // finishing cuts it back to one, with the byte total reduced to match.
  c.rollback_length = 1;
  EXPECT_EQ(append_history(c, {user("e")}, {}), kAccepted);
  EXPECT_TRUE(finish_compaction(c));
  ASSERT_EQ(c.history.size(), 1u);
  EXPECT_EQ(c.history_bytes, c.history[0].size);
  // The rollback was used up by the first call, so a second finish has nothing to do and says so.
  EXPECT_FALSE(finish_compaction(c));
  // With the rollback gone, the mark decides: one entry stored and a mark of 1 leave the history
  // empty, and the mark returns to 0 so that it cannot apply twice.
  c.compaction_mark = 1;
  EXPECT_TRUE(finish_compaction(c));
  EXPECT_TRUE(c.history.empty());
  EXPECT_EQ(c.compaction_mark, 0);
}

// The first half follows the list of positions to skip as requests arrive, the second half the
// change of route kind, which may drop the history.
TEST(ConversationHistory, TurnPositionsAndRouteKinds) {
  Conversation c;
  // The second argument is where the request started and the third is the position to skip next
  // time. Repeating 3 adds nothing, 5 is appended, and 2, which lies behind the last entry,
  // restarts the list with itself alone and moves start to 1.
  record_turn_position(c, 0, 3);
  record_turn_position(c, 2, 3);  // the same request again
  ASSERT_TRUE(c.continuation);
  EXPECT_EQ(c.continuation->skip, (std::vector<std::uint64_t>{3}));
  record_turn_position(c, 4, 5);
  EXPECT_EQ(c.continuation->skip, (std::vector<std::uint64_t>{3, 5}));
  record_turn_position(c, 1, 2);  // the client went back
  EXPECT_EQ(c.continuation->skip, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(c.continuation->start, 1u);

  // One stored entry makes it visible whether a change of kind clears the history.
  ASSERT_EQ(append_history(c, {user("a")}, {}), kAccepted);
  // The unset kind changes nothing, and the first real kind is taken over without touching the
  // history. Only a move from one set kind to another, here 1 to 2, returns true and empties it.
  EXPECT_FALSE(adopt_route_kind(c, kRouteKindUnset));
  EXPECT_FALSE(adopt_route_kind(c, 1));
  EXPECT_FALSE(adopt_route_kind(c, 1));
  EXPECT_EQ(c.history.size(), 1u);
  EXPECT_TRUE(adopt_route_kind(c, 2));
  EXPECT_TRUE(c.history.empty());
  EXPECT_EQ(c.route_kind, 2);
}

// The first half builds the request body, the second half reads the answer. With no input there is
// nothing to compact, and no body is built.
TEST(CompactionCall, RequestBodyAndAnswerItems) {
  messages_api::ResponsesRequest r;
  r.model = "gpt-test";
  r.prompt_cache_key = "k";
  EXPECT_FALSE(compact_request_body(r, {}));
  // The bodies are compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(*compact_request_body(r, {user("a")}),
            R"({"model":"gpt-test","input":[{"type":"message","role":"user","content":)"
            R"([{"type":"input_text","text":"a"}]}],"parallel_tool_calls":true,)"
            R"("prompt_cache_key":"k","text":{}})");
  // An empty output list, an unusable item and broken JSON are three separate failures. A
  // compaction item with blank encrypted content counts as unusable, the same as an item of
  // another type.
  EXPECT_EQ(compact_output_items(R"({"output":[]})").error(), CompactionFailure::no_output);
  EXPECT_EQ(compact_output_items(R"({"output":[{"type":"message"}]})").error(),
            CompactionFailure::unsupported);
  EXPECT_EQ(
      compact_output_items(R"({"output":[{"type":"compaction","encrypted_content":""}]})").error(),
      CompactionFailure::unsupported);
  EXPECT_EQ(compact_output_items("[").error(), CompactionFailure::malformed);
  auto ok = compact_output_items(
      R"({"output":[{"type":"compaction","encrypted_content":"b","id":"x"}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0]["encrypted_content"], "b");
  EXPECT_EQ(compaction_failure_text(CompactionFailure::no_input),
            "cannot compact a request without pending input");
}

// The body has the user's "a" at position 0, the assistant's "b" at 1 and the user's "c" at 2. All
// the expected indexes below refer to these positions.
TEST(PrepareTurnInput, PlainAndCursorPaths) {
  const std::string body =
      R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
      R"({"role":"user","content":"c"}]})";
  // Without a continuation or a resume position, the turn starts after the last assistant message:
  // index 2, one item, and the body is passed on byte for byte.
  auto plain = codex_translate::prepare_turn_input(body, nullptr, false, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->input.size(), 1u);
  EXPECT_EQ(plain->start_index, 2u);
  EXPECT_EQ(plain->message_count, 3u);
  EXPECT_EQ(plain->body, body);

  // The stored history holds the assistant answer at position 1: it is not sent again.
  codex_translate::TurnContinuation cont{{1}, 0};
  // Starting at 0 and skipping 1 leaves positions 0 and 2. The returned body is rewritten to the
  // same two messages, so body and input stay in step.
  auto cursor = codex_translate::prepare_turn_input(body, &cont, false, 0);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->input.size(), 2u);
  EXPECT_EQ(cursor->start_index, 0u);
  EXPECT_EQ(cursor->body,
            R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"c"}]})");
  // A continuation past the message count is ignored.
  codex_translate::TurnContinuation stale{{9}, 0};
  // Position 9 does not exist in a body of three messages, so the result is the single item of the
  // plain path.
  EXPECT_EQ(codex_translate::prepare_turn_input(body, &stale, false, 0)->input.size(), 1u);
  // A resume position always gives a cursor.
  EXPECT_EQ(codex_translate::prepare_turn_input(body, nullptr, true, 1)->input.size(), 2u);

  // An empty list and a body that cannot be parsed give different messages. For the second only
  // the prefix is compared, since the rest depends on the parser's wording.
  EXPECT_EQ(codex_translate::prepare_turn_input(R"({"messages":[]})", nullptr, false, 0)
                .error()
                .message(),
            "messages must not be empty");
  EXPECT_TRUE(codex_translate::prepare_turn_input("[", nullptr, false, 0)
                  .error()
                  .message()
                  .starts_with("could not decode request: "));
}

// An id first has its unusable characters replaced and is then brought down to 64 characters. The
// result has to stay the same when it is clamped again, or a tool output sent back by the client
// would not find its call.
TEST(ClientCallId, CleanedThenClamped) {
  EXPECT_EQ(codex_translate::client_call_id("call_1"), "call_1");
  // Replaced bytes add the digest of the id as it came, so "fc.1/2" and "fc_1_2" stay apart.
  EXPECT_EQ(codex_translate::client_call_id("fc.1/2"),
            "fc_1_2_" + common::sha256::to_hex(common::sha256::digest("fc.1/2")).substr(0, 16));
  // This id has only usable characters, so it passes without a digest.
  EXPECT_EQ(codex_translate::client_call_id("fc_1_2"), "fc_1_2");
  // The input has 71 characters and its dot forces a digest. The result is 47 of the x's, an
  // underscore and 16 more characters, the digest length used above: 47 + 1 + 16 = 64.
  const auto odd_long = codex_translate::client_call_id(std::string(70, 'x') + ".");
  EXPECT_EQ(odd_long.size(), 64u);
  EXPECT_EQ(odd_long.substr(0, 48), std::string(47, 'x') + "_");
  // An empty id gets a fixed name, so the client still receives one that is not empty.
  EXPECT_EQ(codex_translate::client_call_id(""), "call");
  const auto long_id = codex_translate::client_call_id(std::string(65, 'a'));
  EXPECT_EQ(long_id.size(), 64u);
  EXPECT_EQ(codex_translate::clamp_tool_id(long_id), long_id);  // the client's echo pairs
}

}  // namespace
}  // namespace dorv::codex_bridge
