/*
 * Checks the JSON text form of registry operations, replies and stored rows, in both directions.
 * Values are written, read back and compared, and hand-written texts then pin what the readers
 * accept or refuse. Operations and replies share one shape, an object whose `gc_op` key picks the
 * alternative, while rows are plain objects without a tag. Refusals of operations and replies go
 * through two small helpers that turn a parse result into text, so a table of cases can compare
 * the start of each message.
 */
#include "gc/gc/registry/ops.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dorv::gc::registry {
namespace {

// Folds both outcomes into one string. A text that parses when it should not gives "ok", which
// matches none of the expected message starts, so the case fails with a readable value instead of
// reading the error of a successful result.
std::string op_error(std::string_view text) {
  auto r = parse_gc_op_text(text);
  return r ? std::string("ok") : r.error().message();
}
std::string reply_error(std::string_view text) {
  auto r = parse_gc_reply_text(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(GcOpJson, WritesEveryFieldAndReadsBack) {
  // One value for each of the ten operation names listed in the unknown-variant message below.
  // Absent optionals and negative numbers are mixed in, so a writer that dropped a null or a sign
  // would fail the comparison. A new operation needs a row here to be covered.
  std::vector<GcOp> ops = {
      op::Watch{"worktree", "/w", std::nullopt},
      op::List{},
      op::Purge{"48h", "trash", true},
      op::Reconcile{"/r"},
      op::Insert{"worktree", "/p", std::nullopt, "b", std::nullopt, std::nullopt},
      op::RecordRepoVisit{"/r", "/r/x", -5},
      op::ListRepoVisits{},
      op::DeleteById{-1},
      op::InsertCreated{CreatedEntry{"s", "/p", CreatedEntryKind::file, "r", 1, {}, 4, {}}},
      op::QueryCreated{"s", "/p"},
  };
  for (const auto& op : ops) {
    auto text = write_gc_op(op);
    auto back = parse_gc_op_text(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, op) << text;
    // The second reader starts from a JSON value that is already parsed and must agree with the
    // text reader.
    auto value = read_gc_op_value(nlohmann::ordered_json::parse(text));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, op);
  }
  // The exact text fixes the key order, with the tag first, and shows that an absent `repo_root`
  // is written as null and not left out.
  EXPECT_EQ(write_gc_op(op::Watch{"worktree", "/w", std::nullopt}),
            R"({"gc_op":"watch","kind":"worktree","watch_dir":"/w","repo_root":null})");
  EXPECT_EQ(write_gc_op(op::ListRepoVisits{}), R"({"gc_op":"list_repo_visits"})");
}

TEST(GcOpJson, ReaderRules) {
  // The tag may come after the fields it governs, so the reader cannot decode fields strictly in
  // the order they arrive.
  EXPECT_EQ(*parse_gc_op_text(R"({"kind":"t","gc_op":"list"})"), GcOp(op::List{"t"}));
  EXPECT_EQ(*parse_gc_op_text(R"({"gc_op":"list","kind":null})"), GcOp(op::List{}));
  EXPECT_EQ(*parse_gc_op_text(R"({"gc_op":"purge"})"), GcOp(op::Purge{}));
  // The unknown key `x` is skipped along with its array, and the missing `repo_root` reads the
  // same as null.
  EXPECT_EQ(*parse_gc_op_text(R"({"gc_op":"watch","kind":"k","watch_dir":"d","x":[1]})"),
            GcOp(op::Watch{"k", "d", std::nullopt}));
  EXPECT_EQ(*parse_gc_op_text(R"( {"gc_op":"list_repo_visits","y":1} )"),
            GcOp(op::ListRepoVisits{}));
  // Expected texts are prefixes, so whatever follows them in a message is left free. The id
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and is refused
  // rather than wrapped to a negative id. Variant names are case sensitive, and a repeated tag is
  // an error even when both values agree.
  struct Case {
    const char* text;
    const char* starts;
  } cases[] = {
      {R"({"gc_op":"purge","dry_run":null})", "invalid type: null, expected a boolean"},
      {R"({"gc_op":"insert","kind":"k"})", "missing field `path`"},
      {R"({"gc_op":"delete_by_id","id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"gc_op":"delete_by_id","id":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"gc_op":"Watch"})",
       "unknown variant `Watch`, expected one of `watch`, `list`, `purge`, `reconcile`, `insert`, "
       "`record_repo_visit`, `list_repo_visits`, `delete_by_id`, `insert_created`, "
       "`query_created`"},
      {R"({"gc_op":"list","gc_op":"list"})", "duplicate field `gc_op`"},
      {R"({"kind":"x"})", "missing field `gc_op`"},
      {R"({"gc_op":"list"} {})", "trailing characters"},
      {"  ", "EOF while parsing a value"},
      {"5", "invalid type: integer `5`, expected internally tagged enum GcOp"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(op_error(c.text).starts_with(c.starts)) << op_error(c.text);
}

TEST(GcReplyJson, EncodesEveryFieldAndReadsTheLenientForms) {
  EXPECT_EQ(write_gc_reply(reply::PurgeOk{3, 1}),
            R"({"gc_op":"purge_ok","removed":3,"skipped":1})");
  EXPECT_EQ(write_gc_reply(reply::ReconcileOk{0}), R"({"gc_op":"reconcile_ok","inserted":0})");
  EXPECT_EQ(write_gc_reply(reply::CreatedInsertOk{false}),
            R"({"gc_op":"created_insert_ok","inserted":false})");
  ListRow row;
  row.id = 2;
  row.kind = "trash";
  row.path = "/t";
  // The outer braces build the reply and the inner ones its list of rows, so this is a list
  // holding one row.
  GcReply list = reply::ListOk{{row}};
  EXPECT_EQ(*parse_gc_reply_text(write_gc_reply(list)), list);

  EXPECT_EQ(*parse_gc_reply_text(R"({"gc_op":"watch_ok","anything":[1,{}]})"),
            GcReply(reply::WatchOk{}));
  EXPECT_EQ(*parse_gc_reply_text(R"({"skipped":2,"gc_op":"purge_ok","removed":1})"),
            GcReply(reply::PurgeOk{1, 2}));
  // A missing flag reads as false here, whereas `reconcile_ok` without its `inserted` is refused
  // in the cases below.
  EXPECT_EQ(*parse_gc_reply_text(R"({"gc_op":"insert_ok"})"), GcReply(reply::InsertOk{false}));
  EXPECT_EQ(*parse_gc_reply_text(R"({"gc_op":"list_ok","rows":[]})"), GcReply(reply::ListOk{}));
  // The tag may also be a number, the zero-based position of the alternative. There are eleven, so
  // 10 picks the last, the error reply, and 11 is out of range in the cases below.
  EXPECT_EQ(*parse_gc_reply_text(R"({"gc_op":10,"message":"m"})"), GcReply(reply::Error{"m"}));
  // Blank space after the object is accepted; the last case below shows that another value there
  // is not.
  EXPECT_EQ(*parse_gc_reply_text("{\"gc_op\":\"repo_visit_ok\"}\n\n"),
            GcReply(reply::RepoVisitOk{}));
  struct Case {
    const char* text;
    const char* starts;
  } cases[] = {
      {R"({"gc_op":"reconcile_ok"})", "missing field `inserted`"},
      {R"({"gc_op":"purge_ok","removed":-1,"skipped":0})", "invalid value"},
      {R"({"gc_op":"list_ok","rows":null})", "invalid type: null"},
      {R"({"gc_op":"Error","message":"m"})", "unknown variant `Error`, expected one of `watch_ok`"},
      {R"({"gc_op":11})", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"({"gc_op":"error"})", "missing field `message`"},
      {R"({"gc_op":"watch_ok"} 1)", "trailing characters"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(reply_error(c.text).starts_with(c.starts))
        << c.text << " -> " << reply_error(c.text);
  EXPECT_EQ(debug_render(GcReply(reply::PurgeOk{3, 1})), "PurgeOk { removed: 3, skipped: 1 }");
}

TEST(GcRows, WrittenFormsAndReaderRules) {
  EXPECT_EQ(write_tracked_row_json(TrackedRow{5, {}, {}, {}, 1700000000}),
            R"({"id":5,"repo_root":null,"branch":null,"agent_id":null,"created_unix":1700000000})");
  // Key order is free and the unknown `zz` is skipped, but the next two lines show that a missing
  // `created_unix` and a repeated `id` are both refused.
  EXPECT_EQ(read_tracked_row_json(R"({"created_unix":1,"id":2,"zz":{}})")->id, 2);
  EXPECT_FALSE(read_tracked_row_json(R"({"id":2})"));
  EXPECT_FALSE(read_tracked_row_json(R"({"id":2,"id":3,"created_unix":1})"));
  EXPECT_EQ(read_tracked_row_json(R"({"id":1,"created_unix":-86400})")->created_unix, -86400);
  CreatedEntry e{"s", "/p", CreatedEntryKind::file, "r", 1, {}, {}, {}};
  auto text = write_created_entry_json(e);
  // Device, inode and user id are written as nulls when unset, and the reader must turn them back
  // into empty optionals for the comparison below to hold.
  EXPECT_NE(text.find(R"("dev":null,"ino":null,"uid":null)"), std::string::npos);
  EXPECT_EQ(*read_created_entry_json(text), e);
  // The uid 4294967296 is 2^32, one past the largest unsigned 32-bit value, so it must fail and
  // not wrap to 0, which is root's id.
  EXPECT_FALSE(read_created_entry_json(
      R"({"session_id":"s","path":"p","kind":"file","role":"r","created_unix":1,"uid":4294967296})"));
  EXPECT_FALSE(read_created_entry_json(
      R"({"session_id":"s","path":"p","kind":"Dir","role":"r","created_unix":1})"));
  // A kind may also be an object with the kind's name as its key and null as its value; `Dir`
  // above fails because of its capital letter.
  EXPECT_EQ(read_created_entry_json(
                R"({"session_id":"s","path":"p","kind":{"dir":null},"role":"r","created_unix":1})")
                ->kind,
            CreatedEntryKind::dir);
  EXPECT_FALSE(
      read_repo_visit_row_json(R"({"last_visited_unix":1,"run_count":-1,"last_cwd":"c"})"));
  // Both numbers are valid here, so it is the absent `last_cwd` that makes the row fail.
  EXPECT_FALSE(read_repo_visit_row_json(R"({"last_visited_unix":1,"run_count":1})"));

  // Leaves out `state` and `reclaimable` so that their defaults show, and gives `evaluated_unix`
  // as null.
  auto lr = strict_json::parse<ListRow>(
      R"({"id":-1,"kind":"k","path":"p","created_unix":1,"live_locked":false,"evaluated_unix":null})");
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->state, "reclaimable");
  EXPECT_TRUE(lr->reclaimable);
  EXPECT_EQ(lr->evaluated_unix, std::nullopt);
  // Both `id` and `kind` are absent, and the error names `id`.
  auto missing =
      strict_json::parse<ListRow>(R"({"path":"p","created_unix":1,"live_locked":false})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing field `id`"));
  // A defaulted field may be left out but not given as null: without the key `reclaimable` is
  // true, with null the row is refused.
  EXPECT_FALSE(strict_json::parse<ListRow>(
      R"({"id":1,"kind":"k","path":"p","created_unix":1,"live_locked":false,"reclaimable":null})"));
  EXPECT_FALSE(strict_json::parse<ListRow>(
      R"({"id":9223372036854775808,"kind":"k","path":"p","created_unix":1,"live_locked":false})"));
}

}  // namespace
}  // namespace dorv::gc::registry
