// The broker's stored records and route documents keep their bytes: texts written by the earlier
// writer read back to the same values and are written again byte for byte; bad texts give the
// reader's error.
#include <gtest/gtest.h>

#include <string>

#include "daemon/gh_broker/store.hpp"
#include "daemon/gh_broker/wire.hpp"

namespace store = dorv::gh_broker::store;
namespace wire = dorv::gh_broker::wire;

namespace {

// Builds a state that covers the awkward cases of the format: quotes inside strings, a negative
// created_at, a non-ASCII header value, and a second page whose optional values are absent.
store::CollectionState full_state() {
  store::StoredPage first;
  first.etag = "W/\"abc\"";
  // The third value is JSON text kept as a string. Writing it escapes it once more, so the \"
  // around quoted becomes \\\" in the stored record.
  first.members = {{7, 1700000000, R"({"id":7,"title":"a \"quoted\" title"})"},
                   {8, -1, "{}"}};
  first.total_count = 2;
  first.headers = {{"link", "<https://api.github.com/x?page=2>; rel=\"next\""}, {"x", "é"}};
  store::StoredPage second;  // no etag, no count, nothing in it
  store::CollectionState s;
  s.pages = {first, second};
  s.width = 100;
  s.fetched_at_ms = 1766100000123;
  s.unmergeable_at_ms = 1766100000999;
  return s;
}

TEST(GhBrokerRecords, StoredRecordsOfTheEarlierWriterKeepTheirBytes) {
  const std::string state =
      R"({"pages":[{"etag":"W/\"abc\"","members":[{"id":7,"created_at":1700000000,)"
      R"("raw":"{\"id\":7,\"title\":\"a \\\"quoted\\\" title\"}"},{"id":8,"created_at":-1,)"
      R"("raw":"{}"}],"total_count":2,"headers":[["link","<https://api.github.com/x?page=2>; )"
      R"(rel=\"next\""],["x","é"]]},{"etag":null,"members":[],"total_count":null,"headers":[]}],)"
      R"("width":100,"fetched_at_ms":1766100000123,"unmergeable_at_ms":1766100000999})";
  // The writer is checked against the fixed text first. The reader is then checked by writing its
  // result again, so a field it lost or altered would show as a difference in the bytes.
  EXPECT_EQ(store::write_collection_state(full_state()), state);
  auto back = store::read_collection_state(state);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(store::write_collection_state(*back), state);
  // A default state still writes all its keys: the numbers as 0 and the absent unmergeable_at_ms
  // as null.
  EXPECT_EQ(store::write_collection_state({}),
            R"({"pages":[],"width":0,"fetched_at_ms":0,"unmergeable_at_ms":null})");

  // The etag is held twice, among the headers and in its own field, and both copies are written.
  // The absent last_modified becomes null.
  store::ObjectMeta meta{"repos/a/b", 304, {{"etag", "\"e\""}}, "\"e\"", std::nullopt, 42};
  const std::string meta_text =
      R"({"label":"repos/a/b","status":304,"headers":[["etag","\"e\""]],"etag":"\"e\"",)"
      R"("last_modified":null,"fetched_at_ms":42})";
  EXPECT_EQ(store::write_object_meta(meta), meta_text);
  auto meta_back = store::read_object_meta(meta_text);
  ASSERT_TRUE(meta_back) << meta_back.error().message();
  EXPECT_EQ(store::write_object_meta(*meta_back), meta_text);

  // The ledger leaves `changed` and `removed` out when absent, but writes the other absent
  // values as null.
  store::LedgerEntry bare{5, std::nullopt, "k", "hit", 0, std::nullopt, std::nullopt,
                          std::nullopt};
  // Here `removed` is present with the value 0 and must be written; only an absent value is left
  // out.
  store::LedgerEntry full{6, "s1", "k2", "refreshed", 3, 4999, 2, 0};
  const std::string bare_text =
      R"({"ts_ms":5,"session_id":null,"key":"k","outcome":"hit","upstream_requests":0,)"
      R"("rate_remaining":null})";
  const std::string full_text =
      R"({"ts_ms":6,"session_id":"s1","key":"k2","outcome":"refreshed","upstream_requests":3,)"
      R"("rate_remaining":4999,"changed":2,"removed":0})";
  EXPECT_EQ(store::write_ledger_entry(bare), bare_text);
  EXPECT_EQ(store::write_ledger_entry(full), full_text);
  // The ledger is the entries' own texts joined by bare commas inside brackets, with no spaces.
  EXPECT_EQ(store::write_ledger({bare, full}), "[" + bare_text + "," + full_text + "]");
  EXPECT_EQ(store::write_ledger({}), "[]");
  // The bare text lacks `changed` and `removed`. They must read back as absent, since zeros would
  // be written out and change the text.
  for (const auto& text : {bare_text, full_text}) {
    auto entry = store::read_ledger_entry(text);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(store::write_ledger_entry(*entry), text);
  }
}

TEST(GhBrokerRecords, StoredRecordsReadUnknownKeysArraysAndRefuseBadTexts) {
  // Unknown keys are skipped; the positional form is taken.
  auto member = store::read_member(R"({"raw":"r","extra":[1,{"a":2}],"created_at":3,"id":4})");
  ASSERT_TRUE(member) << member.error().message();
  EXPECT_EQ(member->id, 4u);
  EXPECT_EQ(member->created_at, 3);
  EXPECT_EQ(member->raw, "r");
  // In the array form the values stand in the order id, created_at, raw.
  auto positional = store::read_member(R"([1,2,"x"])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->raw, "x");
  // An optional key may be absent; a required one may not.
  auto page = store::read_stored_page(R"({"members":[],"headers":[]})");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_FALSE(page->etag);

  struct Case {
    const char* text;
    const char* error;
  };
  // The messages end with the position where reading stopped, counted from 1. In the first text
  // the closing brace is character 23, where the missing key becomes certain; in the third, column
  // 12 is the closing quote of the second "id".
  const Case cases[] = {
      {R"({"id":1,"created_at":2})", "missing field `raw` at line 1 column 23"},
      {R"({"id":"1","created_at":2,"raw":""})",
       "invalid type: string \"1\", expected u64 at line 1 column 9"},
      {R"({"id":1,"id":2,"created_at":2,"raw":""})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"created_at":2,"raw":")", "EOF while parsing a string at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto r = store::read_member(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  auto ledger = store::read_ledger_entry(R"({"ts_ms":1,"key":"k","outcome":"o"})");
  ASSERT_FALSE(ledger);
  // session_id and rate_remaining are missing too, but those are optional, so the error names the
  // required upstream_requests. Column 35 is the closing brace.
  EXPECT_EQ(ledger.error().message(), "missing field `upstream_requests` at line 1 column 35");
}

TEST(GhBrokerRecords, RouteDocumentsOfTheEarlierWriterKeepTheirBytes) {
  // env is a list of pairs and is written as an array of two-element arrays, not as an object.
  wire::ReadRequest read{"/usr/bin/gh", "repos/a/b/pulls?per_page=100", "github.example",
                         {{"GH_TOKEN", "t"}}, "s-1", true, false};
  const std::string read_text =
      R"({"gh":"/usr/bin/gh","endpoint":"repos/a/b/pulls?per_page=100",)"
      R"("hostname":"github.example","env":[["GH_TOKEN","t"]],"session_id":"s-1",)"
      R"("fresh":true,"interactive":false})";
  EXPECT_EQ(wire::write_read_request(read), read_text);
  auto read_back = wire::read_read_request(read_text);
  ASSERT_TRUE(read_back) << read_back.error().message();
  EXPECT_EQ(wire::write_read_request(*read_back), read_text);
  // `fresh` and `interactive` may be absent.
  auto short_read = wire::read_read_request(R"({"gh":"g","endpoint":"e","env":[]})");
  ASSERT_TRUE(short_read) << short_read.error().message();
  // The reader takes the missing flags as false, and the writer then spells everything out: the
  // flags as false, the absent hostname and session_id as null. A short request therefore does not
  // come back as the same text.
  EXPECT_EQ(wire::write_read_request(*short_read),
            R"({"gh":"g","endpoint":"e","hostname":null,"env":[],"session_id":null,)"
            R"("fresh":false,"interactive":false})");

  wire::ReadReply reply{200, {{"etag", "e"}}, "aGk=", "stale", wire::StaleNote{1, 2, 3, 4}};
  const std::string reply_text =
      R"({"status":200,"headers":[["etag","e"]],"body_b64":"aGk=","outcome":"stale",)"
      R"("stale":{"age_ms":1,"remaining":2,"limit":3,"reset_s":4}})";
  EXPECT_EQ(wire::write_read_reply(reply), reply_text);
  auto reply_back = wire::read_read_reply(reply_text);
  ASSERT_TRUE(reply_back) << reply_back.error().message();
  EXPECT_EQ(wire::write_read_reply(*reply_back), reply_text);
  // An absent stale note drops its key altogether, unlike the absent hostname of a request, which
  // is written as null.
  reply.stale.reset();
  EXPECT_EQ(wire::write_read_reply(reply),
            R"({"status":200,"headers":[["etag","e"]],"body_b64":"aGk=","outcome":"stale"})");

  // `seen` lists one digest per endpoint in the same order; null stands for an endpoint without
  // one and has to keep its place in the array.
  wire::WatchRequest watch{"gh", std::nullopt, {}, std::nullopt, {"a", "b"}, {"d1", std::nullopt},
                           250};
  const std::string watch_text =
      R"({"gh":"gh","hostname":null,"env":[],"session_id":null,"endpoints":["a","b"],)"
      R"("seen":["d1",null],"wait_ms":250})";
  EXPECT_EQ(wire::write_watch_request(watch), watch_text);
  auto watch_back = wire::read_watch_request(watch_text);
  ASSERT_TRUE(watch_back) << watch_back.error().message();
  EXPECT_EQ(wire::write_watch_request(*watch_back), watch_text);

  // `changed` holds positions, not digests: 1 points at "d2", the second entry.
  wire::WatchReply watch_reply{{std::nullopt, "d2"}, {1}, std::nullopt};
  const std::string watch_reply_text =
      R"({"digests":[null,"d2"],"changed":[1],"deferred_until_s":null})";
  EXPECT_EQ(wire::write_watch_reply(watch_reply), watch_reply_text);
  auto watch_reply_back = wire::read_watch_reply(watch_reply_text);
  ASSERT_TRUE(watch_reply_back) << watch_reply_back.error().message();
  EXPECT_EQ(wire::write_watch_reply(*watch_reply_back), watch_reply_text);

  auto invalidate = wire::read_invalidate_request(R"({"tags":["pr:1"],"other":1})");
  ASSERT_TRUE(invalidate) << invalidate.error().message();
  EXPECT_EQ(invalidate->tags, (std::vector<std::string>{"pr:1"}));
  // The token is optional, so a listener record without it is still readable.
  auto listener = wire::read_daemon_listener(R"({"pid":1,"dashboard_port":8123})");
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(listener->dashboard_port, 8123);
  EXPECT_FALSE(listener->dashboard_token);
  // The largest u16 is 65535. The error comes from the number itself, which ends at column 23,
  // before the absent pid could matter.
  auto bad_port = wire::read_daemon_listener(R"({"dashboard_port":70000})");
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().message(),
            "invalid value: integer `70000`, expected u16 at line 1 column 23");
}

}  // namespace
