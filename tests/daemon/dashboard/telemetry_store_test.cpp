// The in-memory telemetry of the dashboard: per-pid report lists, tool runs and their activity
// windows, and the POST bodies that feed them.
#include <gtest/gtest.h>

#include "daemon/http/route_bodies.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"

namespace http = dorv::daemon::http;
namespace telemetry_store = dorv::daemon::telemetry_store;

namespace {
// `at` fills both time_ms and the receive time, so tests built on this need not care which of the
// two the store sorts by.
telemetry_store::TelemetryEntry report(std::uint32_t pid, std::uint64_t at,
                                       std::string cmd = "ls") {
  return {pid, at, at, std::move(cmd), "/w", {}};
}
}  // namespace

TEST(TelemetryStore, KeepsTheNewest500PerPidOldestFirst) {
  telemetry_store::TelemetryStore store;
  // Entries "0" to "500" make 501, one over the bound, so the first falls out and the list runs
  // from "1" to "500".
  for (std::uint64_t i = 0; i < 501; ++i)
    telemetry_store::telemetry_ingest(store, report(7, i, std::to_string(i)));
  auto list = telemetry_store::telemetry_entries_for(store, 7);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().cmd, "1");
  EXPECT_EQ(list->back().cmd, "500");
  EXPECT_FALSE(telemetry_store::telemetry_entries_for(store, 8));
}

TEST(TelemetryStore, SummaryIsNewestActivityFirst) {
  telemetry_store::TelemetryStore store;
  // time_ms says the opposite order: only the receive time counts.
  telemetry_store::telemetry_ingest(store, {1, 900, 30, "a", "/", {}});
  telemetry_store::telemetry_ingest(store, {2, 800, 10, "b", "/", {}});
  telemetry_store::telemetry_ingest(store, {3, 700, 20, "c", "/", {}});
  telemetry_store::telemetry_ingest(store, {3, 700, 20, "d", "/other", {{"DORV_X", "1"}}});
  auto rows = telemetry_store::telemetry_summary(store);
  ASSERT_EQ(rows.size(), 3u);
  // A row is pid, number of entries and newest receive time. Receive times 30, 20 and 10 give the
  // order 1, 3, 2; time_ms would have put pid 2 (800) before pid 3 (700).
  EXPECT_EQ(rows[0], (telemetry_store::TelemetrySummary{1, 1, 30}));
  EXPECT_EQ(rows[1], (telemetry_store::TelemetrySummary{3, 2, 20}));
  EXPECT_EQ(rows[2], (telemetry_store::TelemetrySummary{2, 1, 10}));
  auto three = *telemetry_store::telemetry_entries_for(store, 3);
  EXPECT_EQ(three[0].cwd, "/");
  EXPECT_EQ(three[1].env.at("DORV_X"), "1");
}

TEST(TelemetryStore, ThePidBoundEvictsTheQuietestPid) {
  telemetry_store::TelemetryStore store(3);
  telemetry_store::telemetry_ingest(store, report(1, 100));
  telemetry_store::telemetry_ingest(store, report(2, 50));
  telemetry_store::telemetry_ingest(store, report(3, 200));
  telemetry_store::telemetry_ingest(store, report(1, 300));  // an existing pid never evicts
  ASSERT_EQ(telemetry_store::telemetry_summary(store).size(), 3u);
  // The newest receive times are now 300 for pid 1, 50 for pid 2 and 200 for pid 3, so pid 2 makes
  // room for pid 4.
  telemetry_store::telemetry_ingest(store, report(4, 400));
  EXPECT_FALSE(telemetry_store::telemetry_entries_for(store, 2));
  EXPECT_TRUE(telemetry_store::telemetry_entries_for(store, 1));
  EXPECT_TRUE(telemetry_store::telemetry_entries_for(store, 4));
  EXPECT_EQ(telemetry_store::telemetry_summary(store).size(), 3u);
}

namespace {
// Without a code the event carries only its start; with one it also gets an end 5 ms later, an
// exit code and a stderr tail. The check is for presence, so exit code 0 still counts as finished.
dorv::tool_run::ToolEventIngest ev(std::string event, std::string id, std::string name,
                                   std::uint64_t start, std::optional<std::int32_t> code = {}) {
  dorv::tool_run::ToolEventIngest e;
  e.event = std::move(event);
  e.id = std::move(id);
  e.name = std::move(name);
  e.start_time_ms = start;
  if (code) {
    e.end_time_ms = start + 5;
    e.exit_code = code;
    e.stderr_tail = "tail";
  }
  return e;
}
}  // namespace

TEST(ToolTelemetryStore, StartAndFinishEvents) {
  telemetry_store::ToolTelemetryStore store;
  store.apply(ev("finish", "a", "cargo", 1000, 0));  // never started: a complete entry
  store.apply(ev("start", "b", "npm", 2000));
  store.apply(ev("finish", "b", "npm", 2000, 1));
  // A start that arrives after the finish takes over the name and start time only, so this entry
  // ends at 1005 although it now starts at 3000.
  store.apply(ev("start", "a", "renamed", 3000));  // keeps end time and exit code
  store.apply(ev("stop", "c", "x", 4000));         // changes nothing
  auto v = store.view(10000);
  // The finish of "b" completes the entry its start made, and the event "stop" makes none for "c",
  // so two ids remain.
  ASSERT_EQ(v.entries.size(), 2u);
  EXPECT_EQ(v.entries[0].id, "a");
  EXPECT_EQ(v.entries[0].name, "renamed");
  EXPECT_EQ(v.entries[0].start_time_ms, 3000u);
  EXPECT_EQ(v.entries[0].exit_code, 0);
  EXPECT_EQ(v.entries[0].end_time_ms, 1005u);
  EXPECT_EQ(v.entries[1].exit_code, 1);
  EXPECT_EQ(v.entries[1].stderr_tail, "tail");
}

TEST(ToolTelemetryStore, AThousandAndOneDropsTheOldest) {
  telemetry_store::ToolTelemetryStore store;
  // Ids 0 to 1000 are 1001 starts. The view lists the newest first, so once "0" is dropped the
  // last entry is "1".
  for (int i = 0; i <= 1000; ++i) store.apply(ev("start", std::to_string(i), "t", i));
  auto v = store.view(5000);
  ASSERT_EQ(v.entries.size(), 1000u);
  EXPECT_EQ(v.entries.back().id, "1");
}

TEST(ToolTelemetryStore, ActivityWindows) {
  // Must exceed the largest offset below, 660000 ms: the times are unsigned and a smaller value
  // would wrap.
  const std::uint64_t t = 10'000'000;
  telemetry_store::ToolTelemetryStore store;
  store.apply(ev("finish", "ok15s", "t", t - 15000, 0));
  store.apply(ev("finish", "bad2m", "t", t - 120000, 2));
  store.apply(ev("start", "run5s", "t", t - 5000));
  store.apply(ev("start", "now", "t", t));               // every window's end is exclusive
  store.apply(ev("start", "old", "t", t - 11 * 60000));  // listed, counted nowhere
  auto v = store.view(t);
  EXPECT_EQ(v.entries.size(), 5u);
  ASSERT_EQ(v.aggregate.size(), 13u);
  // An unknown label gives a default bucket, so a renamed window shows up as a failed expectation.
  auto bucket = [&](std::string_view label) {
    for (const auto& b : v.aggregate)
      if (b.label == label) return b;
    return telemetry_store::ToolActivityBucket{};
  };
  // Only run5s counts here: it has no exit code, and "now" starts exactly at the excluded end.
  EXPECT_EQ(bucket("last 10s").running, 1u);
  EXPECT_EQ(bucket("10-20s").total, 1u);
  EXPECT_EQ(bucket("10-20s").success, 1u);
  // The 1m window is centred on 60 s ago, from 90 s to 30 s back; bad2m, started 120 s ago, is too
  // old for it and falls in 2m.
  EXPECT_EQ(bucket("1m").start_ms, t - 90000);
  EXPECT_EQ(bucket("1m").end_ms, t - 30000);
  EXPECT_EQ(bucket("2m").failed, 1u);
  std::uint64_t total = 0;
  for (const auto& b : v.aggregate) total += b.total;
  // Five entries are listed but three are counted, each in one window: ok15s, bad2m and run5s.
  EXPECT_EQ(total, 3u);
  // Windows near the epoch stop at 0 rather than wrapping.
  EXPECT_EQ(telemetry_store::tool_activity_windows(5000).back().start_ms, 0u);
}

TEST(RouteBodies, TelemetryIngest) {
  auto full = http::read_telemetry_ingest(
      R"({"parent_pid":4,"time_ms":0,"cmd":"ls","cwd":"/w","env":{"A":"1","A":"2"},"x":1})");
  ASSERT_TRUE(full) << full.error().message();
  // Within env a repeated key is accepted and the last value wins.
  EXPECT_EQ(full->env.at("A"), "2");
  EXPECT_EQ(full->time_ms, 0u);
  auto no_env = http::read_telemetry_ingest(R"({"parent_pid":4,"time_ms":1,"cmd":"ls","cwd":"/"})");
  ASSERT_TRUE(no_env);
  EXPECT_TRUE(no_env->env.empty());

  struct Bad {
    const char* body;
    const char* text;
  };
  // The largest u32 is 4294967295, so 4294967296 is the first value too big. A repeated top-level
  // field is an error, unlike a repeated key inside env.
  for (auto [body, text] : {
           Bad{R"({"parent_pid":4,"time_ms":1,"cmd":"ls"})", "missing field `cwd`"},
           Bad{R"({"parent_pid":4294967296,"time_ms":1,"cmd":"ls","cwd":"/"})", "u32"},
           Bad{R"({"parent_pid":-1,"time_ms":1,"cmd":"ls","cwd":"/"})", "u32"},
           Bad{R"({"parent_pid":1.5,"time_ms":1,"cmd":"ls","cwd":"/"})", "u32"},
           Bad{R"({"parent_pid":1,"parent_pid":2,"time_ms":1,"cmd":"ls","cwd":"/"})",
               "duplicate field `parent_pid`"},
           Bad{R"({"parent_pid":1,"time_ms":1,"cmd":"ls","cwd":"/"} x)", "trailing"},
       }) {
    auto got = http::read_telemetry_ingest(body);
    ASSERT_FALSE(got) << body;
    EXPECT_NE(got.error().message().find(text), std::string::npos) << got.error().message();
  }
}

TEST(RouteBodies, PurgeInvalidateAndReap) {
  // An empty body, an empty object and a null id all read as the default request; broken JSON is
  // an error and does not fall back to it.
  EXPECT_EQ(*http::read_gc_purge_request(""), http::GcPurgeRequest{});
  EXPECT_EQ(*http::read_gc_purge_request("{}"), http::GcPurgeRequest{});
  EXPECT_EQ(*http::read_gc_purge_request(R"({"id":null})"), http::GcPurgeRequest{});
  EXPECT_EQ(*http::read_gc_purge_request(R"({"id":7,"kind":"trash"})"),
            (http::GcPurgeRequest{7, "trash"}));
  EXPECT_FALSE(http::read_gc_purge_request("[1,"));

  // This reader has no error result: a body it cannot parse simply carries no tags, the same as an
  // explicit null.
  EXPECT_FALSE(http::read_gh_invalidate_request("not json").tags);
  EXPECT_FALSE(http::read_gh_invalidate_request(R"({"tags":null})").tags);
  EXPECT_EQ(http::read_gh_invalidate_request(R"({"tags":["a","b"]})").tags->size(), 2u);

  auto tags = [](std::string_view body) {
    return http::invalidation_tags(http::read_gh_invalidate_request(body));
  };
  EXPECT_EQ(tags(R"({"tags":["pr:12","issue#4","repo/a_b*"]})")->size(), 3u);
  // Builds the well-formed tags "t0" to "t16", so their number is the only ground for refusing
  // them.
  std::string seventeen = R"({"tags":[)";
  for (int i = 0; i < 17; ++i)
    seventeen += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  seventeen += "]}";
  for (auto whole :
       {std::string("{}"), std::string(R"({"tags":[]})"), std::string(R"({"tags":["a b"]})"),
        std::string(R"({"tags":[""]})"), "{\"tags\":[\"" + std::string(201, 'x') + "\"]}",
        seventeen, std::string("garbage")})
    EXPECT_FALSE(tags(whole)) << whole;

  auto reap = http::read_reap_request(R"({"pid":12})");
  ASSERT_TRUE(reap);
  // A missing start_time reads as 0, while a missing pid refuses the request.
  EXPECT_EQ(reap->start_time, 0u);
  EXPECT_FALSE(http::read_reap_request(R"({"start_time":3})"));
}
