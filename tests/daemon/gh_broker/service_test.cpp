// The broker service against a replaceable upstream and clock: freshness windows, conditional
// refresh, the rate-limit floor, single flight, invalidation by scope, the collection walk over
// recorded pages, and the routes' answers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "daemon/gh_broker/collection.hpp"
#include "daemon/gh_broker/scopes.hpp"
#include "daemon/gh_broker/service.hpp"
#include "daemon/gh_broker/store.hpp"
#include "daemon/gh_broker/upstream.hpp"
#include "daemon/gh_broker/wire.hpp"
#include "daemon/wire/records.hpp"

namespace fs = std::filesystem;
namespace svc = dorv::gh_broker::service;
namespace up = dorv::gh_broker::upstream;
namespace store = dorv::gh_broker::store;
namespace col = dorv::gh_broker::collection;
namespace wire = dorv::gh_broker::wire;

namespace {

// Owns a new directory for the life of the object. Copying one would make two destructors remove
// the same path.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id keeps test binaries running at the same time apart; the counter keeps the
    // directories of one process apart.
    path = fs::temp_directory_path() /
           ("gh41-broker-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() {
    // With an error_code, a failed removal is reported here and ignored. The other overload would
    // throw from a destructor and end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // The local static gives all TempDir objects one counter, and being atomic it hands out each
  // number once even across threads.
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
};

// An upstream that answers from a table of (endpoint, etag) and counts its calls.
struct FakeUpstream {
  struct Answer {
    std::uint16_t status = 200;
    up::Headers headers;
    std::string body;
  };
  // Guards `calls` and is also held while `answer` runs, so answers are given one at a time and
  // need no locking of their own.
  std::mutex mu;
  std::function<Answer(const up::UpstreamRequest&)> answer;
  std::vector<up::UpstreamRequest> calls;
  std::atomic<int> count{0};

  // The returned function keeps a pointer to this object, so the object must stay in place for as
  // long as the service may call it.
  svc::Upstream fn() {
    return [this](const up::UpstreamRequest& r) -> up::Outcome<up::UpstreamResponse> {
      // Counted before the lock is taken, so a call that is still waiting for its turn already
      // shows in `count`.
      ++count;
      Answer a;
      {
        std::lock_guard lk(mu);
        calls.push_back(r);
        a = answer(r);
      }
      up::UpstreamResponse u;
      u.status = a.status;
      u.headers = a.headers;
      u.body = std::make_shared<const std::string>(a.body);
      return {u};
    };
  }
};

// The order of the members matters. The service calls into `up` and `clock` and keeps its store
// under `dir`, so it is declared after them and its pointer is released before they are destroyed.
struct Fixture {
  TempDir dir;
  FakeUpstream up;
  std::atomic<std::uint64_t> clock{1'700'000'000'000};
  std::shared_ptr<svc::BrokerService> service;
  fs::path gh;
  Fixture() {
    service = std::make_shared<svc::BrokerService>(dir.path / "gh-broker.redb", up.fn(),
                                                   [this] { return clock.load(); });
    // Sleeping moves the fake clock forward and returns at once, so waits inside the service take
    // no real time and last exactly as long as asked.
    service->sleeper = [this](std::uint64_t ms) { clock += ms; };
    gh = dir.path / "bin" / "gh";
    fs::create_directories(gh.parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before its mode is set and it is pinned. The fake upstream never runs it.
    std::ofstream(gh) << "#!/bin/sh\nexit 0\n";
    fs::permissions(gh, fs::perms::owner_all);
    // Pinned last, because any later change to the file counts as a replaced gh and makes fetches
    // fail.
    service->pin_gh(gh);
  }
  // Leaves `fresh` and `interactive` at their defaults; tests that need them set them on the
  // returned value.
  svc::BrokerRead read(std::string endpoint) {
    svc::BrokerRead r;
    r.gh = gh.string();
    r.endpoint = std::move(endpoint);
    r.env = {{"GH_TOKEN", "t"}};
    return r;
  }
  // std::get throws when the answer is an error, so a failed fetch ends the test here rather than
  // passing as an empty body.
  std::string body_of(const svc::FetchResult& r) { return *std::get<svc::Response>(r.answer).body; }
};

up::Headers etag(std::string v) {
  return {{"ETag", std::move(v)}};
}

}  // namespace

TEST(GhBrokerFetch, ObjectIsCachedWithinItsWindowAndRevalidatedAfter) {
  Fixture f;
  // Acts as a server with one version: a request that names "v1" gets a 304 without a body, and
  // one without the tag gets the full document.
  f.up.answer = [](const up::UpstreamRequest& r) -> FakeUpstream::Answer {
    if (r.if_none_match == "\"v1\"") return {304, {{"ETag", "\"v1\""}}, ""};
    return {200, etag("\"v1\""), "{\"n\":1}"};
  };
  auto first = svc::fetch(*f.service, f.read("/repos/o/r/pulls/7"));
  EXPECT_EQ(first.outcome, svc::Outcome::full);
  EXPECT_EQ(f.body_of(first), "{\"n\":1}");
  // Without the leading slash this is still the same object, so the copy stored by the first read
  // answers.
  auto second = svc::fetch(*f.service, f.read("repos/o/r/pulls/7"));
  EXPECT_EQ(second.outcome, svc::Outcome::cache);
  EXPECT_EQ(f.up.count, 1);
  // Exactly the window's age is refetched, with the stored validator.
  f.clock += svc::freshness_window_ms("repos/o/r/pulls/7");
  auto third = svc::fetch(*f.service, f.read("repos/o/r/pulls/7"));
  EXPECT_EQ(third.outcome, svc::Outcome::not_modified);
  // The 304 had an empty body, so this text can only come from the stored copy.
  EXPECT_EQ(f.body_of(third), "{\"n\":1}");
  ASSERT_EQ(f.up.calls.size(), 2u);
  EXPECT_EQ(f.up.calls[1].if_none_match, "\"v1\"");
  // The upstream sent no Last-Modified header, so there is no date to send back.
  EXPECT_FALSE(f.up.calls[1].if_modified_since);
  // The 304 refreshed the copy: it is fresh again.
  EXPECT_EQ(svc::fetch(*f.service, f.read("repos/o/r/pulls/7")).outcome, svc::Outcome::cache);
  // A fresh read goes upstream even inside the window.
  auto fresh = f.read("repos/o/r/pulls/7");
  // `fresh` skips the age check but not the stored validator: the request is still conditional,
  // which is why the outcome is not_modified and not full.
  fresh.fresh = true;
  EXPECT_EQ(svc::fetch(*f.service, fresh).outcome, svc::Outcome::not_modified);
}

TEST(GhBrokerFetch, StatusesOutsideTwoHundredPassThroughAndLargeBodiesAreNotStored) {
  Fixture f;
  f.up.answer = [](const up::UpstreamRequest& r) -> FakeUpstream::Answer {
    if (r.endpoint == "repos/o/r/issues/404") return {404, {}, "{}"};
    // One byte over the limit here, exactly at the limit in the next case: the first is not
    // stored, the second is.
    if (r.endpoint == "repos/o/r/big") return {200, {}, std::string(svc::kMaxObjectBody + 1, 'x')};
    if (r.endpoint == "repos/o/r/edge") return {200, {}, std::string(svc::kMaxObjectBody, 'x')};
    return {201, {}, "created"};
  };
  auto nf = svc::fetch(*f.service, f.read("repos/o/r/issues/404"));
  EXPECT_EQ(nf.outcome, svc::Outcome::passthrough);
  EXPECT_EQ(nf.upstream_requests, 1u);
  // A 404 arrives as an error that carries the upstream status, not as a Response, so body_of
  // would throw on it.
  EXPECT_EQ(std::get<up::Passthrough>(std::get<up::FetchError>(nf.answer)).status, 404);
  // Each endpoint is read twice without moving the clock. A stored copy would answer the second
  // time as cache; a second full shows that neither the oversized body nor the 201 was kept.
  for (const char* e : {"repos/o/r/big", "repos/o/r/x201"}) {
    EXPECT_EQ(svc::fetch(*f.service, f.read(e)).outcome, svc::Outcome::full);
    EXPECT_EQ(svc::fetch(*f.service, f.read(e)).outcome, svc::Outcome::full) << e;
  }
  EXPECT_EQ(svc::fetch(*f.service, f.read("repos/o/r/edge")).outcome, svc::Outcome::full);
  EXPECT_EQ(svc::fetch(*f.service, f.read("repos/o/r/edge")).outcome, svc::Outcome::cache);
}

TEST(GhBrokerFetch, InvalidationBySomeScopeDropsOnlyThatScope) {
  Fixture f;
  f.up.answer = [](const up::UpstreamRequest&) -> FakeUpstream::Answer { return {200, {}, "{}"}; };
  for (const char* e : {"repos/o/r/issues/7", "repos/o/r/issues/8"})
    (void)svc::fetch(*f.service, f.read(e));
  // Both objects have to be fetched and stored first, or the later full outcome would prove
  // nothing about the invalidation.
  ASSERT_EQ(f.up.count, 2);
  // The write names no repository: the wildcard tag still meets the copy cached under o/r.
  auto tags =
      dorv::gh_broker::scopes::command_invalidation_scopes({"issue", "comment", "7"}, std::nullopt);
  ASSERT_TRUE(tags);
  // The tags are put between quotes without escaping, so this works only for tags that hold no
  // quote or backslash.
  std::string body = "{\"tags\":[";
  for (std::size_t i = 0; i < tags->size(); ++i) body += (i ? ",\"" : "\"") + (*tags)[i] + "\"";
  body += "]}";
  EXPECT_EQ(svc::invalidate_route(*f.service, body).status, 200u);
  // Fetched in the same millisecond as the invalidation: not served from storage.
  EXPECT_EQ(svc::fetch(*f.service, f.read("repos/o/r/issues/7")).outcome, svc::Outcome::full);
  // Issue 8 was fetched in the same millisecond too, but its scopes do not meet the tags for issue
  // 7, so its copy still answers.
  EXPECT_EQ(svc::fetch(*f.service, f.read("repos/o/r/issues/8")).outcome, svc::Outcome::cache);
  // Anything malformed drops everything.
  f.clock += 1;
  // The route gives the same 200 and {} as for good tags, so the effect can be seen only through
  // the next read of issue 8, which was still cached until now.
  for (const char* b : {"{}", "not json", "{\"tags\":[]}", "{\"tags\":[\"a b\"]}"}) {
    auto r = svc::invalidate_route(*f.service, b);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{}");
  }
  EXPECT_EQ(svc::fetch(*f.service, f.read("repos/o/r/issues/8")).outcome, svc::Outcome::full);
}

TEST(GhBrokerFetch, BelowTheFloorStoredCopiesAnswerWithAStaleMarkAndNothingElseGoesUp) {
  Fixture f;
  // The reset time is in seconds while the clock runs in milliseconds: 1700000000000 / 1000 + 3600
  // = 1700003600, one hour ahead.
  const std::uint64_t reset = f.clock / 1000 + 3600;
  f.up.answer = [&](const up::UpstreamRequest&) -> FakeUpstream::Answer {
    return {200,
            {{"x-ratelimit-limit", "5000"},
             {"x-ratelimit-remaining", " 499 "},
             {"x-ratelimit-reset", std::to_string(reset)}},
            "{\"a\":1}"};
  };
  // No rate limit is known yet, so this read goes up. Its headers report 499 left, spaces and all,
  // and that puts the account below the floor for the reads that follow.
  EXPECT_EQ(svc::fetch(*f.service, f.read("repos/o/r/pulls/1")).outcome, svc::Outcome::full);
  // Two minutes take the copy out of its freshness window; a fresh copy would answer as plain
  // cache without a stale mark.
  f.clock += 120'000;
  auto stale = svc::fetch(*f.service, f.read("repos/o/r/pulls/1"));
  EXPECT_EQ(stale.outcome, svc::Outcome::deferred);
  ASSERT_TRUE(stale.stale);
  EXPECT_EQ(stale.stale->remaining, 499u);
  EXPECT_EQ(stale.stale->reset_s, reset);
  // With no stored copy to fall back on, the read gets a Deferred error. The count stays at 1, so
  // neither of these two reads reached the upstream.
  auto none = svc::fetch(*f.service, f.read("repos/o/r/pulls/2"));
  EXPECT_TRUE(std::holds_alternative<up::Deferred>(std::get<up::FetchError>(none.answer)));
  EXPECT_EQ(f.up.count, 1);
  // An interactive read is let through below the floor, which is how the object that was just
  // deferred can now be fetched in full.
  auto interactive = f.read("repos/o/r/pulls/2");
  interactive.interactive = true;
  EXPECT_EQ(svc::fetch(*f.service, interactive).outcome, svc::Outcome::full);
  // The read route reports the note and the ledger records the deferral.
  wire::ReadRequest rq{
      f.gh.string(), "repos/o/r/pulls/1", std::nullopt, {{"GH_TOKEN", "t"}}, std::nullopt, false,
      false};
  auto reply =
      svc::handle_read(*f.service, wire::write_read_request(rq), std::nullopt, std::nullopt);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto rr = wire::read_read_reply(reply.body);
  ASSERT_TRUE(rr);
  ASSERT_TRUE(rr->stale);
  // The copy dates from before the clock moved by 120000 ms, and nothing has refreshed it since.
  EXPECT_EQ(rr->stale->age_ms, 120'000u);
  // This object was never fetched, so the route has nothing to serve and answers 409 with the
  // reason.
  rq.endpoint = "repos/o/r/pulls/3";
  reply = svc::handle_read(*f.service, wire::write_read_request(rq), std::nullopt, std::nullopt);
  EXPECT_EQ(reply.status, 409u);
  EXPECT_EQ(reply.body, "{\"error\":\"deferred below the rate-limit floor; nothing stored\"}");
  auto ledger = svc::ledger_route(*f.service);
  EXPECT_NE(ledger.body.find("\"outcome\":\"deferred\""), std::string::npos) << ledger.body;
}

TEST(GhBrokerService, RateLimitRecordingKeepsTheLowestOfAWindowAndTheTableIsBounded) {
  Fixture f;
  auto h = [](std::string rem, std::uint64_t reset) {
    return up::Headers{{"x-ratelimit-limit", "5000"},
                       {"x-ratelimit-remaining", rem},
                       {"x-ratelimit-reset", std::to_string(reset)}};
  };
  // The numbers are all valid here; the resource name alone makes the parser refuse them, so
  // GraphQL limits do not mix with those of the reads.
  EXPECT_FALSE(svc::parse_rate_limit({{"x-ratelimit-resource", "graphql"},
                                      {"x-ratelimit-limit", "1"},
                                      {"x-ratelimit-remaining", "1"},
                                      {"x-ratelimit-reset", "1"}}));
  // A thousands separator makes the count unreadable, and the whole set of headers is then
  // ignored.
  EXPECT_FALSE(svc::parse_rate_limit(h("4,999", 9)));
  const std::uint64_t r = f.clock / 1000 + 100;
  auto read = f.read("x");
  // Must be the key that check_rate_floor looks up for the same read, otherwise the recordings
  // below would not affect its answer.
  const auto acct = svc::cache_key(read, "");
  f.service->record_rate_limit(acct, h("50", r));
  f.service->record_rate_limit(acct, h("100", r));  // same window, more left: kept at 50
  EXPECT_TRUE(f.service->check_rate_floor(read));
  // The reset time tells windows apart. A later one wins even with a higher count, and 4000 left
  // lifts the account back above the floor.
  f.service->record_rate_limit(acct, h("4000", r + 60));  // a newer window replaces it
  EXPECT_FALSE(f.service->check_rate_floor(read));
  // Every name is a new account with a window still open, so the table has to drop live rows to
  // stay within its cap.
  for (int i = 0; i < 3000; ++i)
    f.service->record_rate_limit("acct" + std::to_string(i), h("1", r));
  EXPECT_LE(f.service->rate_table_size(), svc::kRateTableCap);
}

TEST(GhBrokerService, SixteenConcurrentReadersShareOneUpstreamRun) {
  Fixture f;
  std::atomic<bool> release{false};
  f.up.answer = [&](const up::UpstreamRequest&) -> FakeUpstream::Answer {
    // Holds the upstream call open until the test releases it, but for no more than 200 steps of 5
    // ms, about one second, so a failure cannot hang the run.
    for (int i = 0; i < 200 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {200, {}, "{\"shared\":true}"};
  };
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    readers.emplace_back([&] {
      auto r = svc::fetch(*f.service, f.read("repos/o/r/issues/5"));
      if (std::holds_alternative<svc::Response>(r.answer) && f.body_of(r) == "{\"shared\":true}")
        ++ok;
    });
  // Gives the other readers time to arrive while the first call is still held. One that comes
  // later finds the stored copy, so the count stays at 1 either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release = true;
  // The threads use `ok` and the fixture by reference, so they must end before the checks and
  // before those objects go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(f.up.count, 1);
  // The entry for a shared run is removed once it is finished; one left behind would be joined by
  // later readers.
  EXPECT_EQ(f.service->in_flight_size(), 0u);
}

TEST(GhBrokerStore, TablesCapsAndTheForwardOnlyMark) {
  TempDir dir;
  // The directory "sub" does not exist yet, so opening has to create it.
  auto opened = store::BrokerStore::open(dir.path / "sub" / "gh-broker.redb");
  ASSERT_TRUE(opened) << opened.error().message();
  auto& st = **opened;
  struct stat info {};
  ASSERT_EQ(::stat((dir.path / "sub" / "gh-broker.redb").c_str(), &info), 0);
  // The mask keeps only the permission bits; the store file may be read and written by its owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        st.append_ledger({static_cast<std::uint64_t>(i + 1), {}, "/k", "cache", 0, {}, {}, {}}));
  auto recent = st.recent_ledger(1000);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 5u);
  // The ledger comes back oldest first. A limit of 0 gives an empty list and does not mean no
  // limit.
  EXPECT_EQ(recent->front().ts_ms, 1u);
  EXPECT_TRUE(st.recent_ledger(0)->empty());
  // An object without a body is absent; a later meta without a body keeps the old one.
  store::ObjectMeta meta{"/x", 200, {}, "\"e\"", {}, 5};
  ASSERT_TRUE(st.put_object("a", meta, nullptr));
  // The call itself succeeds and the inner value is empty: a missing object is not a store error.
  EXPECT_FALSE(*st.get_object("a"));
  const std::string body = "{}";
  ASSERT_TRUE(st.put_object("a", meta, &body));
  meta.fetched_at_ms = 9;
  // This is the write a 304 needs: the fetch time moves to 9 while the body stored before stays.
  ASSERT_TRUE(st.put_object("a", meta, nullptr));
  auto got = st.get_object("a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "{}");
  EXPECT_EQ((*got)->meta.fetched_at_ms, 9u);
  // The global mark never moves back.
  EXPECT_EQ(*st.invalidated_at({}), 0u);
  ASSERT_TRUE(st.invalidate_all(100));
  // An older time is accepted without error but changes nothing, so the mark stays at 100.
  ASSERT_TRUE(st.invalidate_all(50));
  EXPECT_EQ(*st.invalidated_at({}), 100u);
  ASSERT_TRUE(st.invalidate_scopes({"o/r#num:1"}, 200));
  // The latest mark that applies decides: 200 for the named scope beats the global 100, and the
  // unknown scope adds nothing.
  EXPECT_EQ(*st.invalidated_at({"o/r#num:1", "unknown"}), 200u);
  // Past the collection cap the oldest batch goes, never the key just written.
  for (std::size_t i = 0; i <= store::kCollectionsCap; ++i)
    ASSERT_TRUE(st.put_collection(
        "c" + std::to_string(10000 + i),
        {{}, 100, static_cast<std::uint64_t>(i == store::kCollectionsCap ? 0 : i + 1), {}}));
  // The last key is written with time 0, which makes it the oldest of all, yet it is spared. The
  // batch therefore removes one fewer than kCollectionsPrune: cap + 1 - (prune - 1).
  EXPECT_EQ(*st.count("collections"), store::kCollectionsCap + 1 - store::kCollectionsPrune + 1);
  ASSERT_TRUE(st.put_collection("bad", {{}, 1, 1, {}}));
  EXPECT_TRUE(st.get_collection("c" + std::to_string(10000 + store::kCollectionsCap))->has_value());
}

TEST(GhBrokerService, FollowersOfALeaderThatNeverPublishesGiveUpAtTheDeadline) {
  Fixture f;
  // Shortens the deadline so that the test does not have to sit out the usual wait.
  f.service->follower_wait_ms = 50;
  // The first to join a key leads and has to finish it. Those who join before that get the same
  // slot and wait on it.
  auto [slot, leads] = f.service->join_fetch("k");
  ASSERT_TRUE(leads);
  auto [same, follower] = f.service->join_fetch("k");
  EXPECT_FALSE(follower);
  // The leader has published nothing, so the wait ends with an error of its own and leaves the
  // slot open.
  auto a = f.service->wait_fetch(*same);
  EXPECT_EQ(std::get<up::Failed>(std::get<up::FetchError>(a)).text, "broker fetch timed out");
  // Finishing without a result puts an "aborted" error into the slot, so followers still waiting
  // would get an answer.
  f.service->finish_fetch("k", slot);
  EXPECT_EQ(std::get<up::Failed>(std::get<up::FetchError>(*slot->result)).text,
            "broker fetch aborted");
}

namespace {

// Writes the object without spaces. The broker joins stored members again with bare commas, so a
// page has to be in this compact form to come back byte for byte.
std::string comment(std::uint64_t id, std::string body = "x") {
  return "{\"id\":" + std::to_string(id) +
         ",\"created_at\":\"2024-01-01T00:00:00Z\",\"updated_at\":\"2024-01-01T00:00:00Z\","
         "\"body\":\"" +
         body + "\"}";
}
// Ids run from `from` to from + n - 1: page(101, 50) holds 101 to 150. With n = 0 the result is an
// empty array.
std::string page(std::uint64_t from, std::uint64_t n) {
  std::string out = "[";
  for (std::uint64_t i = 0; i < n; ++i) out += (i ? "," : "") + comment(from + i);
  return out + "]";
}

}  // namespace

TEST(GhBrokerCollection, CommentsAreWalkedPageByPageAndRevalidatedWithEachPagesEtag) {
  Fixture f;
  // 150 comments: page 1 full at width 100, page 2 holds 50.
  f.up.answer = [&](const up::UpstreamRequest& r) -> FakeUpstream::Answer {
    // The text per_page=100 contains "page=1" but not "page=2", so this search picks out the
    // second page only.
    const bool p2 = r.endpoint.find("page=2") != std::string::npos;
    const std::string tag = p2 ? "\"p2\"" : "\"p1\"";
    if (r.if_none_match == tag) return {304, etag(tag), ""};
    return {200, etag(tag), p2 ? page(101, 50) : page(1, 100)};
  };
  auto r = svc::fetch(*f.service, f.read("repos/o/r/issues/5/comments?per_page=30"));
  EXPECT_EQ(r.outcome, svc::Outcome::full);
  // The walk asks for 100 a page whatever the caller wanted, and the answer is then cut to the 30
  // first comments.
  EXPECT_EQ(f.body_of(r), page(1, 30));
  // Page 1 of the walk is verified once more with its own tag.
  ASSERT_EQ(f.up.calls.size(), 3u);
  EXPECT_EQ(f.up.calls[0].endpoint, "repos/o/r/issues/5/comments?per_page=100");
  EXPECT_EQ(f.up.calls[1].endpoint, "repos/o/r/issues/5/comments?per_page=100&page=2");
  EXPECT_EQ(f.up.calls[2].if_none_match, "\"p1\"");
  // A read with another page size finds the same stored collection, so no request is needed.
  EXPECT_EQ(svc::fetch(*f.service, f.read("repos/o/r/issues/5/comments")).outcome,
            svc::Outcome::cache);
  // After a minute the stored pages have to be checked again. Both conditional requests get a 304,
  // which makes two upstream requests and no changed members.
  f.clock += 60'000;
  auto again = svc::fetch(*f.service, f.read("repos/o/r/issues/5/comments?per_page=100"));
  EXPECT_EQ(again.outcome, svc::Outcome::not_modified);
  EXPECT_EQ(again.changed, 0u);
  EXPECT_FALSE(again.removed);
  EXPECT_EQ(again.upstream_requests, 2u);
  EXPECT_EQ(f.body_of(again), page(1, 100));
}

TEST(GhBrokerCollection, APageThatDoesNotRoundTripMarksTheCollectionAndFallsBack) {
  Fixture f;
  f.up.answer = [&](const up::UpstreamRequest& r) -> FakeUpstream::Answer {
    // Only the collection walk uses this width, so the two answers tell which path a request took.
    // The ", " between the comments is lost when the page is rebuilt, and the bytes no longer
    // match.
    if (r.endpoint.find("per_page=100") != std::string::npos)
      return {200, {}, "[" + comment(1) + ", " + comment(2) + "]"};
    return {200, {}, "[\"object path\"]"};
  };
  auto r = svc::fetch(*f.service, f.read("repos/o/r/pulls/9/comments"));
  EXPECT_EQ(r.outcome, svc::Outcome::full);
  EXPECT_EQ(f.body_of(r), "[\"object path\"]");
  EXPECT_EQ(r.upstream_requests, 2u);  // the page request and the object request
  // Marked: the next reads take the object path for half an hour.
  f.clock += 29 * 60'000;
  (void)svc::fetch(*f.service, f.read("repos/o/r/pulls/9/comments"));
  // The clock stands at 29 minutes and the mark still holds, so the plain endpoint is the last one
  // asked.
  EXPECT_EQ(f.up.calls.back().endpoint, "repos/o/r/pulls/9/comments");
  f.clock += 2 * 60'000;
  (void)svc::fetch(*f.service, f.read("repos/o/r/pulls/9/comments"));
  // At 31 minutes the mark has run out. The walk is tried again, fails on the same page and falls
  // back, so its request is the last but one.
  EXPECT_EQ(f.up.calls[f.up.calls.size() - 2].endpoint, "repos/o/r/pulls/9/comments?per_page=100");
}

TEST(GhBrokerCollection, RecognisedReadsAndTheirCanonicalForms) {
  auto q = col::parse_collection("/repos/o/r/issues/12/comments?per_page=50&page=1");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->per_page, 50u);
  // Refused are pages other than the first, sizes outside 1 to 100 or written with a sign, a
  // trailing slash, a filter that does not belong to the list, and an empty branch. Such reads are
  // not treated as collections.
  for (const char* e :
       {"repos/o/r/issues/12/comments?page=2", "repos/o/r/issues/12/comments?per_page=0",
        "repos/o/r/issues/12/comments?per_page=101", "repos/o/r/issues/12/comments?per_page=+5",
        "repos/o/r/issues/12/comments/", "repos/o/r/issues/12/comments?branch=main",
        "repos/o/r/actions/runs?status=completed", "repos/o/r/actions/runs?branch="})
    EXPECT_FALSE(col::parse_collection(e)) << e;
  auto a = col::parse_collection("repos/o/r/actions/runs?branch=main&event=push");
  auto b = col::parse_collection("repos/o/r/actions/runs?event=push&branch=main");
  ASSERT_TRUE(a && b);
  // The filters are put into a fixed order, so the two spellings share one stored collection.
  EXPECT_EQ(col::canonical_endpoint(*a), "repos/o/r/actions/runs?branch=main&event=push");
  EXPECT_EQ(col::canonical_endpoint(*a), col::canonical_endpoint(*b));
  // Page 1 is asked for without a page parameter; from page 2 on it follows per_page.
  EXPECT_EQ(col::page_url(*a, 1, 30), "repos/o/r/actions/runs?branch=main&event=push&per_page=30");
  auto c = col::parse_collection("repos/o/r/issues/5/comments");
  EXPECT_EQ(col::page_url(*c, 2, 100), "repos/o/r/issues/5/comments?per_page=100&page=2");
  // One day of 86400 seconds plus one second.
  EXPECT_EQ(col::parse_utc_timestamp("1970-01-02T00:00:01Z"), 86401);
  // The day is not checked against the length of the month. February 2024 has 29 days, so the 30th
  // runs over to March 1.
  EXPECT_EQ(col::parse_utc_timestamp("2024-02-30T00:00:00Z"),
            col::parse_utc_timestamp("2024-03-01T00:00:00Z"));
  // Second 60 is accepted, as in a leap second.
  EXPECT_TRUE(col::parse_utc_timestamp("2024-01-01T00:00:60Z"));
  for (const char* t : {"2024-01-01t00:00:00Z", "2024-01-01T00:00:00z", "2024-01-01T00:00:00.5Z",
                        "2024-01-01T00:00:00+01:00"})
    EXPECT_FALSE(col::parse_utc_timestamp(t)) << t;
  auto m = [](std::uint64_t id, std::string raw) { return store::Member{id, 0, std::move(raw)}; };
  auto [changed, removed] =
      col::diff_members({m(1, "a"), m(2, "b"), m(3, "c")}, {m(2, "b"), m(3, "c'"), m(4, "d")});
  // Member 3 has new text and member 4 is new, which makes two changed; member 1 is gone, which
  // makes one removed. Member 2 is the same in both lists and counts for nothing.
  EXPECT_EQ(changed, 2u);
  EXPECT_EQ(removed, 1u);
  // Runs sharing a created_at list the larger id first.
  std::vector<store::Member> runs = {{5, 10, ""}, {4, 10, ""}, {9, 9, ""}};
  // The newest created_at comes first, so id 9 may stand last with its time of 9. Between the two
  // runs at time 10, id 5 must come before 4, and the swap below breaks that.
  EXPECT_TRUE(col::members_in_order(col::Kind::workflow_runs, runs));
  std::swap(runs[0], runs[1]);
  EXPECT_FALSE(col::members_in_order(col::Kind::workflow_runs, runs));
}

TEST(GhBrokerCollection, WorkflowRunsKeepTheirTotalAndServeNarrowerReads) {
  Fixture f;
  // The day is put after a fixed 0, so only 1 to 9 give a valid date.
  auto run = [](std::uint64_t id, int day) {
    return "{\"id\":" + std::to_string(id) + ",\"created_at\":\"2024-01-0" + std::to_string(day) +
           "T00:00:00Z\",\"updated_at\":\"2024-01-09T00:00:00Z\"}";
  };
  f.up.answer = [&](const up::UpstreamRequest&) -> FakeUpstream::Answer {
    // The total of 77 differs from the two runs listed, so a total counted from the stored members
    // would be noticed.
    return {
        200, {}, "{\"total_count\":77,\"workflow_runs\":[" + run(3, 3) + "," + run(2, 2) + "]}"};
  };
  auto r = svc::fetch(*f.service, f.read("repos/o/r/actions/runs?per_page=50"));
  EXPECT_EQ(r.outcome, svc::Outcome::full);
  EXPECT_EQ(f.up.calls[0].endpoint, "repos/o/r/actions/runs?per_page=100");
  auto narrow = svc::fetch(*f.service, f.read("repos/o/r/actions/runs?per_page=1"));
  EXPECT_EQ(narrow.outcome, svc::Outcome::cache);
  // The narrower read cuts the list to one run but still reports the upstream total.
  EXPECT_EQ(f.body_of(narrow), "{\"total_count\":77,\"workflow_runs\":[" + run(3, 3) + "]}");
}

TEST(GhBrokerRoutes, RequestsAreAdmittedOnlyForThePinnedGhAndPlainReads) {
  Fixture f;
  f.up.answer = [](const up::UpstreamRequest&) -> FakeUpstream::Answer { return {200, {}, "{}"}; };
  // A working executable also named gh, but not the pinned one: neither the name nor the mode is
  // enough to be admitted.
  auto other = f.dir.path / "other" / "gh";
  fs::create_directories(other.parent_path());
  std::ofstream(other) << "#!/bin/sh\necho other\n";
  fs::permissions(other, fs::perms::owner_all);
  auto read = [&](std::string gh, std::string endpoint, wire::Pairs env) {
    wire::ReadRequest rq{std::move(gh),  std::move(endpoint), std::nullopt,
                         std::move(env), std::nullopt,        false,
                         false};
    return svc::handle_read(*f.service, wire::write_read_request(rq), std::nullopt, std::nullopt);
  };
  auto refused = read(other.string(), "repos/o/r", {});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "{\"error\":\"gh target is not a real gh executable\"}");
  // The pinned gh is used here, so the refusal is due to PATH in the environment; http_proxy is
  // accepted further down.
  EXPECT_EQ(read(f.gh.string(), "repos/o/r", {{"PATH", "/x"}}).body,
            "{\"error\":\"not a brokerable gh api read\"}");
  EXPECT_EQ(read(f.gh.string(), "graphql", {}).status, 400u);
  auto bad = svc::handle_read(*f.service, "{\"gh\":\"x\"}", std::nullopt, std::nullopt);
  EXPECT_EQ(bad.status, 400u);
  EXPECT_NE(bad.body.find("invalid request: missing field `endpoint`"), std::string::npos)
      << bad.body;
  auto ok = read(f.gh.string(), "repos/o/r", {{"http_proxy", "p"}});
  ASSERT_EQ(ok.status, 200u) << ok.body;
  // Only the last request was admitted, so none of the refused ones reached the upstream.
  EXPECT_EQ(f.up.count, 1);
  // A gh replaced after the pin is never run.
  fs::remove(f.gh);
  std::ofstream(f.gh) << "#!/bin/sh\necho swapped\n";
  fs::permissions(f.gh, fs::perms::owner_all);
  // An endpoint not read before, so no stored copy can answer and the check of the executable has
  // to run.
  auto fresh = f.read("repos/o/r/other");
  auto r = svc::fetch(*f.service, fresh);
  EXPECT_EQ(std::get<up::Failed>(std::get<up::FetchError>(r.answer)).text,
            "gh executable changed since the daemon started");
}

TEST(GhBrokerRoutes, WatchBaselineAndDeadline) {
  Fixture f;
  f.up.answer = [](const up::UpstreamRequest& r) -> FakeUpstream::Answer {
    if (r.endpoint == "repos/o/r/issues/404") return {404, {}, ""};
    return {200, {}, "{}"};
  };
  wire::WatchRequest w{f.gh.string(),
                       std::nullopt,
                       {},
                       std::nullopt,
                       {"repos/o/r/pulls/1", "repos/o/r/issues/404"},
                       {},
                       0};
  auto base = svc::run_watch(*f.service, w);
  ASSERT_EQ(base.digests.size(), 2u);
  EXPECT_EQ(base.digests[0], "44136fa355b3678a1146ad16f7e8649e");  // SHA-256 of {}, 16 bytes
  EXPECT_EQ(base.digests[1], "status:404");
  // With no earlier digests to compare, each endpoint counts as changed and the call returns
  // without waiting.
  EXPECT_EQ(base.changed, (std::vector<std::uint64_t>{0, 1}));
  // Handing the digests back makes this watch wait for a difference, which the fixed answers never
  // bring.
  w.seen = base.digests;
  w.wait_ms = 600'000;
  const auto start = f.clock.load();
  auto held = svc::run_watch(*f.service, w);
  EXPECT_TRUE(held.changed.empty());
  // The caller asked for 600 s but is held for 55 s at most. The sleeper moves the clock, so this
  // takes no real time.
  EXPECT_EQ(f.clock - start, 55'000u);
  // The 404 rests for its window: one upstream run for it in the whole watch.
  int notfound = 0;
  for (const auto& c : f.up.calls) notfound += c.endpoint == "repos/o/r/issues/404";
  // One request comes from the baseline run and one from the held watch.
  EXPECT_EQ(notfound, 2);
  // One more than a watch accepts; the repeated names are not merged before counting.
  std::vector<std::string> seventeen(17, "repos/o/r");
  wire::WatchRequest big{f.gh.string(), std::nullopt, {}, std::nullopt, seventeen, {}, 0};
  auto r =
      svc::handle_watch(*f.service, wire::write_watch_request(big), std::nullopt, std::nullopt);
  EXPECT_EQ(r.body, "{\"error\":\"watch 1 to 16 endpoints\"}");
}
