// The API-session store and its updates on real files in a temporary state folder.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "daemon/api_sessions/controller.hpp"
#include "daemon/api_sessions/store.hpp"
#include "daemon/api_sessions/updates.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/thread_names.hpp"

namespace dorv::daemon::api_sessions {
namespace {

namespace fs = std::filesystem;

// Gives a test a store rooted in its own temporary folder, so one test's records are not seen by
// another. The folder member is declared before the store because the store is built from its
// path, and it is destroyed after the store.
class ApiSessionStore : public ::testing::Test {
 protected:
  test::TempDir tmp{"dorv-api-store"};
  Store store{tmp.path()};

  // The result is unsaved and keeps the default state, which is not Idle: recovery after a restart
  // fails such a record as it stands. The cwd has to be absolute, since a load refuses a relative
  // one.
  SessionRecord fresh(const std::string& id, std::uint64_t created = 100) {
    SessionRecord r;
    r.id = id;
    r.cwd = "/work";
    r.created_at_ms = r.updated_at_ms = created;
    return r;
  }
  // A failed assertion leaves this helper but not the calling test, which goes on with the failure
  // recorded.
  void put(const SessionRecord& r) { ASSERT_TRUE(save_session_record(store.record_path(r.id), r)); }
  // Bypasses the save path, so the text may be something the store would not write. The folder is
  // made here because no save may have run yet, and the unnamed stream is closed at the end of the
  // statement, so a load that follows sees the whole text.
  void write_raw(const std::string& id, const std::string& text) {
    fs::create_directories(store.dir());
    std::ofstream(store.record_path(id)) << text;
  }
  // On a failed load the test is marked failed and gets a default record, so the caller's
  // comparisons fail instead of dereferencing an empty result.
  SessionRecord get(const std::string& id) {
    auto r = load_session_record(store, id);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : SessionRecord{};
  }
  // The extra text goes in just before the closing brace, so it must start with its own comma.
  // Members such as schema_version, origin, turns, events and next_event_cursor are left out on
  // purpose, which lets a test see what the reader fills in for them.
  std::string minimal(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","backend":"claude","cwd":"/w","resolved_settings":{},"state":"idle",)"
           R"("created_at_ms":1,"updated_at_ms":1)" +
           extra + "}";
  }
};

TEST_F(ApiSessionStore, IdRuleRefusesPathLikeIdsAsNotFound) {
  // The id becomes part of a file name, so separators of both kinds and the two directory names
  // are refused before a path is built from them.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/"}) {
    auto r = load_session_record(store, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, StoreError::Kind::NotFound);
    // A malformed id gets the same kind and text as a session that does not exist, so callers need
    // no separate case for it.
    EXPECT_EQ(r.error().text, "API session '" + std::string(bad) + "' not found");
  }
  // Dots are refused when the id is exactly "." or "..", not as characters: "..." and a dot
  // followed by text are ordinary file names.
  for (const char* good : {"a.b", ". x", "..."}) EXPECT_TRUE(validate_session_id(good)) << good;
  // Neither the refused loads nor the validation may create the store folder as a side effect.
  EXPECT_FALSE(fs::exists(store.dir()));
}

TEST_F(ApiSessionStore, LoadChecksAndFillsDefaults) {
  // The file is named for s1 while its record says "other". The load compares the two, so a copied
  // or renamed file is not taken for another session.
  write_raw("s1", minimal("other"));
  auto mismatch = load_session_record(store, "s1");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "API session 's1' is corrupt: filename and record id differ");

  // Written out in full because the shared minimal record has a fixed absolute cwd, and a second
  // cwd member would be refused as a duplicate instead.
  write_raw("s2", R"({"id":"s2","backend":"claude","cwd":"rel","resolved_settings":{},)"
                  R"("state":"idle","created_at_ms":1,"updated_at_ms":1})");
  auto rel = load_session_record(store, "s2");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text, "API session 's2' is corrupt: persisted cwd is not absolute");

  auto ev = [](int c) {
    return R"({"cursor":)" + std::to_string(c) + R"(,"at_ms":1,"kind":"k","data":null})";
  };
  // With no next_event_cursor in the file, the reader derives it from the stored events: cursors 5
  // and 9 give 9 + 1 = 10. A smaller value would hand out a cursor that is already taken.
  write_raw("s3", minimal("s3", R"(,"events":[)" + ev(5) + "," + ev(9) + "]"));
  auto s3 = get("s3");
  EXPECT_EQ(s3.next_event_cursor, 10u);
  EXPECT_EQ(s3.schema_version, 1u);
  EXPECT_EQ(s3.origin, SessionOrigin::Unknown);
  // Without events there is nothing to count from, so cursors start at 1.
  write_raw("s4", minimal("s4"));
  EXPECT_EQ(get("s4").next_event_cursor, 1u);

  // Every row adds one fault to a record that otherwise loads: an unaccepted origin, a repeated
  // member, a number given as a string, and a turn whose state reads "done". A bad member makes
  // the whole record corrupt; it is not replaced by its default.
  for (const auto& [id, extra] : std::vector<std::pair<std::string, std::string>>{
           {"bad-origin", R"(,"origin":"CLI")"},
           {"dup", R"(,"generation":1,"generation":2)"},
           {"bad-type", R"(,"generation":"1")"},
           {"bad-turn",
            R"(,"turns":[{"id":"t","generation":1,"state":"done","created_at_ms":1}])"}}) {
    write_raw(id, minimal(id, extra));
    auto r = load_session_record(store, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt) << id;
  }
  // The text names the repeated member. A plain nlohmann parse would keep one of the two values
  // without a word, so the reader has to look for repeats itself.
  EXPECT_NE(load_session_record(store, "dup").error().text.find("duplicate field `generation`"),
            std::string::npos);
}

TEST_F(ApiSessionStore, ListSkipsUnreadableAndKeepsCreationOrder) {
  // The store folder does not exist yet. That counts as a store with no sessions, not as an error.
  auto empty = list_session_records(store);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  put(fresh("late", 300));
  put(fresh("early", 100));
  put(fresh("tie", 300));
  write_raw("broken", "{");
  // Looks like the remains of an interrupted write. Its name does not end in .json, so the listing
  // must not take it for a record, whatever it holds.
  std::ofstream(store.dir() / "early.json.1.0.tmp") << "{";
  auto rows = list_session_records(store);
  ASSERT_TRUE(rows);
  // Five files are in the folder: three good records, the broken one and the temporary one. The
  // last two are left out without failing the listing.
  ASSERT_EQ(rows->size(), 3u);
  // Created at 100, ahead of the two at 300, although it was saved second. The order between
  // "late" and "tie" is left open here.
  EXPECT_EQ((*rows)[0].id, "early");
}

TEST_F(ApiSessionStore, WrittenFormKeepsKeyOrderAndOmitsEmptyInjections) {
  auto r = fresh("s");
  TurnRecord t;
  t.id = "turn-1-5";
  t.generation = 1;
  r.turns.push_back(t);
  put(r);
  std::ifstream in(store.record_path("s"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The files are compared as text elsewhere, so the member order and the two-space indentation
  // are part of the format, as is the absence of a final newline.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"id\": \"s\""));
  EXPECT_NE(text.back(), '\n');
  // Members without a value are left out altogether instead of being written as null. The turn
  // above has not ended, hence no completed_at_ms.
  EXPECT_EQ(text.find("injections"), std::string::npos);
  EXPECT_EQ(text.find("completed_at_ms"), std::string::npos);
  EXPECT_EQ(text.find("root_identity"), std::string::npos);
  // These lists are written even when empty, as events and idempotency are here; injections is the
  // list that disappears.
  for (const char* k : {"\"turns\"", "\"events\"", "\"idempotency\""})
    EXPECT_NE(text.find(k), std::string::npos) << k;
  // With one entry the member is written after all and survives the round trip.
  r.injections.push_back(json{{"seq", 1}});
  put(r);
  EXPECT_EQ(get("s").injections.size(), 1u);
}

TEST_F(ApiSessionStore, BeginTurnReplaysRefusesAndStarts) {
  put(fresh("s"));
  // The key names the request and the last argument is its fingerprint; a later call is a repeat
  // if both match.
  auto first = begin_turn(store, "s", "turn-1-1", "k", "v1:false:hi");
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<BeginStarted>(*first));
  EXPECT_EQ(std::get<BeginStarted>(*first).turn.generation, 1u);
  // This call has no key, so it cannot be a repeat, and turn-1-1 is still running.
  auto busy = begin_turn(store, "s", "turn-2-1", std::nullopt, "x");
  EXPECT_TRUE(std::holds_alternative<BeginBusy>(*busy));
  // The key is looked up before the running turn is considered, so a client that retries gets the
  // id of the turn it already started and not a busy answer. The new id turn-2-2 is dropped.
  auto replay = begin_turn(store, "s", "turn-2-2", "k", "v1:false:hi");
  ASSERT_TRUE(std::holds_alternative<BeginReplayed>(*replay));
  EXPECT_EQ(std::get<BeginReplayed>(*replay).turn_id, "turn-1-1");
  const auto before = get("s").updated_at_ms;
  // The same key with another fingerprint is an error, not one of the begin outcomes, and it
  // leaves the record's time as it was. The counts checked below show that the busy, replayed and
  // conflicting calls added no turn: generation 1, one turn.
  auto conflict = begin_turn(store, "s", "turn-2-3", "k", "v1:true:hi");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text, "idempotency key 'k' was reused for a different request");
  EXPECT_EQ(get("s").updated_at_ms, before);
  auto rec = get("s");
  EXPECT_EQ(rec.generation, 1u);
  EXPECT_EQ(rec.turns.size(), 1u);
  EXPECT_EQ(rec.state, SessionState::Running);

  // The turn has to end first, so that the refusal below can come from the pending kill alone and
  // not from a turn in progress.
  ASSERT_TRUE(update_turn_state_locked(store, "s", "turn-1-1", TurnState::Completed, "exit_0"));
  ASSERT_TRUE(mark_terminal_kill_pending(store, "s"));
  EXPECT_TRUE(
      std::holds_alternative<BeginSealed>(*begin_turn(store, "s", "t3", std::nullopt, "x")));
  // Even a sealed session answers a known key with its earlier turn, since nothing new would be
  // started.
  EXPECT_TRUE(
      std::holds_alternative<BeginReplayed>(*begin_turn(store, "s", "t4", "k", "v1:false:hi")));
}

TEST_F(ApiSessionStore, IdempotencyKeepsTheNewest128) {
  put(fresh("s"));
  // 129 keys are one more than the record keeps, so exactly one has to go.
  for (int i = 0; i < 129; ++i) {
    auto id = "turn-" + std::to_string(i);
    ASSERT_TRUE(begin_turn(store, "s", id, "key-" + std::to_string(i), "f"));
    // Without this the next begin_turn would answer busy and store no key.
    ASSERT_TRUE(update_turn_state_locked(store, "s", id, TurnState::Completed, "exit_0"));
  }
  auto rec = get("s");
  ASSERT_EQ(rec.idempotency.size(), 128u);
  // The oldest key, key-0, was dropped and the other 128 moved up.
  EXPECT_EQ(rec.idempotency.front().key, "key-1");
  // A forgotten key no longer protects its request: the same key and fingerprint that would have
  // been replayed now start a new turn.
  auto again = begin_turn(store, "s", "turn-new", "key-0", "f");
  EXPECT_TRUE(std::holds_alternative<BeginStarted>(*again));
}

TEST_F(ApiSessionStore, EventsAreBoundedInSizeAndCount) {
  put(fresh("s"));
  // "x" repeated n-2 times plus the quotes is n bytes of compact JSON.
  auto ok = append_session_event(store, "s", std::nullopt, "k", json(std::string(32766, 'x')));
  EXPECT_TRUE(ok);
  // One byte over: 32767 characters and two quotes make 32769. The session does not exist, yet the
  // size error is what comes back, so the size is checked before the record is looked up.
  auto big =
      append_session_event(store, "missing", std::nullopt, "k", json(std::string(32767, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, "API session event is 32769 bytes; limit is 32768");
  // Lowered so that a few appends reach the limit. The event accepted above has cursor 1 and the
  // four below get 2 to 5; keeping four drops the first, which leaves 2 at the front and 6 as the
  // next cursor. Cursors are not renumbered when events are dropped.
  store.event_retention = 4;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(append_session_event(store, "s", "t", "k", json(i)));
  auto rec = get("s");
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events.front().cursor, 2u);
  EXPECT_EQ(rec.next_event_cursor, 6u);
}

// A record holding as many events of the largest size as it keeps still reads back.
TEST_F(ApiSessionStore, ARecordFullOfTheLargestEventsReadsBack) {
  auto r = fresh("s");
  // The two quotes count towards the limit, so the string is two characters shorter and its JSON
  // text is exactly kEventDataLimit bytes.
  const json data(std::string(kEventDataLimit - 2, 'x'));
  // The events are put in memory and saved once; appending them one by one would load and store
  // the growing file for each.
  for (std::uint64_t i = 1; i <= store.event_retention; ++i)
    r.events.push_back({i, i, "turn-1", "raw_jsonl", data});
  r.next_event_cursor = store.event_retention + 1;
  put(r);
  // Makes sure the file has really reached the size in question: the data alone fills the product,
  // and the other members come on top. A reader with a smaller cap on file size would fail the
  // load below.
  ASSERT_GT(fs::file_size(store.record_path("s")), store.event_retention * kEventDataLimit);
  auto back = load_session_record(store, "s");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->events.size(), store.event_retention);
  EXPECT_EQ(back->next_event_cursor, store.event_retention + 1);
}

TEST_F(ApiSessionStore, TurnEndPrecedence) {
  put(fresh("s"));
  ASSERT_TRUE(begin_turn(store, "s", "t1", std::nullopt, "f"));
  auto killed = mark_terminal_kill_pending(store, "s");
  // The call succeeds with an optional turn, so both layers are tested: the result itself, and
  // whether a running turn was marked.
  ASSERT_TRUE(killed && *killed);
  EXPECT_EQ((*killed)->disposition, "terminal_kill_pending");
  // The process reports a normal end, but the pending kill wins: the turn is stored as killed and
  // the session as terminated, not idle.
  auto after = update_turn_state_locked(store, "s", "t1", TurnState::Completed, "exit_0");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->turns[0].state, TurnState::Killed);
  EXPECT_EQ(after->state, SessionState::Terminated);

  put(fresh("r"));
  ASSERT_TRUE(begin_turn(store, "r", "t1", std::nullopt, "f"));
  // An id reported for a turn that is not the current one is ignored and gives false, not an
  // error. True means the record changed, so storing the same id a second time gives false as
  // well.
  EXPECT_FALSE(set_provider_session_id(store, "r", "other", "p").value());
  EXPECT_TRUE(set_provider_session_id(store, "r", "t1", "p").value());
  EXPECT_FALSE(set_provider_session_id(store, "r", "t1", "p").value());
  auto done = update_turn_state_locked(store, "r", "t1", TurnState::Completed, "exit_0");
  EXPECT_EQ(done->state, SessionState::Idle);
  EXPECT_FALSE(done->current_turn_id);
  // A forced interrupt may arrive after the turn was stored as completed. It replaces the turn's
  // state and disposition, while the session stays idle.
  auto late =
      update_turn_state_locked(store, "r", "t1", TurnState::Interrupted, "forced_interrupt");
  EXPECT_EQ(late->turns[0].state, TurnState::Interrupted);
  EXPECT_EQ(late->turns[0].disposition, "forced_interrupt");
  EXPECT_EQ(late->state, SessionState::Idle);
  auto missing = update_turn_state_locked(store, "r", "nope", TurnState::Failed, "exit_1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "API session 'nope' not found");
  ASSERT_TRUE(begin_turn(store, "r", "t2", std::nullopt, "f"));
  EXPECT_EQ(update_turn_state_locked(store, "r", "t2", TurnState::Failed, "exit_2")->state,
            SessionState::Failed);
  // An interrupt whose kill let the finisher store the failure first still ends interrupted.
  auto relabelled =
      update_turn_state_locked(store, "r", "t2", TurnState::Interrupted, "forced_interrupt");
  // Index 1 is t2. Relabelling it also takes the session from Failed back to Idle, so the
  // interrupt does not leave it marked as failed.
  EXPECT_EQ(relabelled->turns[1].state, TurnState::Interrupted);
  EXPECT_EQ(relabelled->state, SessionState::Idle);
}

TEST_F(ApiSessionStore, RecoveryFailsSessionsCaughtMidTurn) {
  // The creation times set the expected order of the result: 1 and 2 give never-started before
  // mid-turn, although mid-turn comes first by name.
  put(fresh("never-started", 1));
  put(fresh("mid-turn", 2));
  auto idle = fresh("idle", 3);
  // The default state would be caught by the recovery, so a session at rest has to be marked as
  // such.
  idle.state = SessionState::Idle;
  put(idle);
  ASSERT_TRUE(begin_turn(store, "mid-turn", "t1", std::nullopt, "f"));
  auto changed = recover_after_daemon_restart(store);
  ASSERT_TRUE(changed);
  // The idle session is absent from the list of changed ids and keeps its state, as the last check
  // shows.
  EXPECT_EQ(*changed, (std::vector<std::string>{"never-started", "mid-turn"}));
  auto mid = get("mid-turn");
  EXPECT_EQ(mid.state, SessionState::Failed);
  EXPECT_EQ(mid.last_error, std::string(kRestartError));
  EXPECT_FALSE(mid.current_turn_id);
  EXPECT_EQ(mid.turns[0].state, TurnState::Failed);
  EXPECT_EQ(mid.turns[0].disposition, "daemon_restart");
  EXPECT_EQ(get("never-started").state, SessionState::Failed);
  EXPECT_EQ(get("idle").state, SessionState::Idle);
}

TEST(ApiTurnLines, ClassifiesEachBackendsOutput) {
  using B = SessionBackend;
  // Gives the provider's session id, or an empty string when the line was classified as something
  // else. An empty result therefore does not tell which other kind it was, and the test for an
  // empty session_id checks the kind separately.
  auto provider = [](B b, const char* line) -> std::string {
    auto c = classify_backend_line(b, line);
    auto* p = std::get_if<ProviderSession>(&c);
    return p ? p->id : "";
  };
  EXPECT_EQ(provider(B::Claude, R"({"type":"system","subtype":"init","session_id":"abc"})"), "abc");
  EXPECT_EQ(provider(B::Claude, R"({"type":"system","subtype":"init","session_id":""})"), "");
  EXPECT_TRUE(std::holds_alternative<LineEvent>(
      classify_backend_line(B::Claude, R"({"type":"system","subtype":"init","session_id":""})")));
  EXPECT_EQ(provider(B::Codex, R"({"type":"thread.started","thread_id":"th"})"), "th");
  EXPECT_EQ(provider(B::Antigravity, R"({"event":"init","conversation_id":"cv"})"), "cv");
  // Two values on one line are malformed although each is valid JSON: a line must hold exactly
  // one.
  EXPECT_TRUE(std::holds_alternative<Malformed>(classify_backend_line(B::Codex, "{} {}")));
  EXPECT_TRUE(std::holds_alternative<Malformed>(classify_backend_line(B::Codex, "not json")));

  struct Case {
    const char* line;
    bool failed;
    std::optional<std::string> conv;
  };
  // A result may be an object or an array by position, with the conversation id first and the
  // status second. One member of the wrong type spoils the whole result: the number 5 as
  // conversation_id gives a failure without an id, in spite of the SUCCESS beside it.
  for (const auto& c : std::vector<Case>{
           {R"({"event":"result","result":{"status":"SUCCESS","conversation_id":"c"}})", false,
            "c"},
           {R"({"event":"result","result":["c2","SUCCESS"]})", false, "c2"},
           {R"({"event":"result","result":{"status":"ERROR"}})", true, std::nullopt},
           {R"({"event":"result","result":{"conversation_id":5,"status":"SUCCESS"}})", true,
            std::nullopt},
           {R"({"event":"result","result":null})", true, std::nullopt}}) {
    auto got = classify_backend_line(B::Antigravity, c.line);
    auto* r = std::get_if<AntigravityResult>(&got);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->failed, c.failed) << c.line;
    EXPECT_EQ(r->conversation_id, c.conv) << c.line;
  }
}

TEST(ApiTurnLines, FinalStateFromExitAndResult) {
  using B = SessionBackend;
  using R = ResultOutcome;
  struct Case {
    int code;
    B backend;
    R outcome;
    TurnState state;
    const char* disposition;
  };
  // The exit code comes first: code 2 with a successful result is still exit_2. With code 0 the
  // result decides for Antigravity, where a missing one is a failure too, while Codex completes
  // even with a failure outcome.
  for (const auto& c :
       std::vector<Case>{{0, B::Claude, R::None, TurnState::Completed, "exit_0"},
                         {0, B::Codex, R::Failure, TurnState::Completed, "exit_0"},
                         {1, B::Claude, R::None, TurnState::Failed, "exit_1"},
                         {-1, B::Codex, R::None, TurnState::Failed, "exit_-1"},
                         {2, B::Antigravity, R::Success, TurnState::Failed, "exit_2"},
                         {0, B::Antigravity, R::Success, TurnState::Completed, "exit_0"},
                         {0, B::Antigravity, R::Failure, TurnState::Failed, "backend_result_error"},
                         {0, B::Antigravity, R::None, TurnState::Failed, "missing_result"}}) {
    auto [state, disposition] = final_turn_state(c.code, c.backend, c.outcome);
    EXPECT_EQ(state, c.state) << c.disposition;
    EXPECT_EQ(disposition, c.disposition);
  }
}

TEST_F(ApiSessionStore, LineHandlingLogsBytesAndBoundsPreviews) {
  put(fresh("s"));
  ASSERT_TRUE(begin_turn(store, "s", "t1", std::nullopt, "f"));
  TurnContext t{store, "s", "t1", SessionBackend::Antigravity, store.log_path("s", 1)};
  ResultOutcome outcome = ResultOutcome::None;
  // A line from standard error becomes one diagnostic event. The two lines from standard output
  // below give two events each, the raw text and its classification, which makes the five kinds
  // expected further down.
  handle_backend_line(t, "bad \xff byte", ravelproc::StreamKind::Stderr, outcome);
  handle_backend_line(t, std::string(10000, 'a'), ravelproc::StreamKind::Stdout, outcome);
  handle_backend_line(t, R"({"event":"result","result":{"status":"SUCCESS"}})",
                      ravelproc::StreamKind::Stdout, outcome);
  EXPECT_EQ(outcome, ResultOutcome::Success);
  std::ifstream in(store.log_path("s", 1), std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  // The log keeps the backend's bytes as they came, with a newline added.
  EXPECT_TRUE(log.starts_with("bad \xff byte\n"));
  auto rec = get("s");
  std::vector<std::string> kinds;
  for (const auto& e : rec.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"backend_diagnostic", "raw_jsonl", "backend_malformed",
                                             "raw_jsonl", "backend_result"}));
  // The record must be valid UTF-8 to be saved, so in the event the stray byte is replaced by
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ((*rec.events[0].data)["line"], "bad \xEF\xBF\xBD byte");
  // The preview is cut from 10000 to 8192 bytes, which keeps the event well under its size limit.
  EXPECT_EQ((*rec.events[1].data)["line"].get<std::string>().size(), 8192u);
}

// A backend line nested far deeper than an event may hold is recorded as malformed; copying or
// writing it would recurse once per level and overflow the reader thread's stack.
TEST_F(ApiSessionStore, ADeeplyNestedBackendLineIsMalformed) {
  put(fresh("s"));
  ASSERT_TRUE(begin_turn(store, "s", "t1", std::nullopt, "f"));
  TurnContext t{store, "s", "t1", SessionBackend::Antigravity, store.log_path("s", 1)};
  ResultOutcome outcome = ResultOutcome::None;
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string result = R"({"event":"result","result":)" + deep + "}";
  // The nesting is tried as the whole line and inside a result, since the second form would
  // otherwise be read for its status.
  for (const auto& line : {deep, result}) {
    auto c = classify_backend_line(SessionBackend::Antigravity, line);
    ASSERT_TRUE(std::holds_alternative<Malformed>(c));
    EXPECT_EQ(std::get<Malformed>(c).error, "nests deeper than 509 levels");
    handle_backend_line(t, line, ravelproc::StreamKind::Stdout, outcome);
  }
  // The second line calls itself a result but is not counted as one. With exit code 0 the turn
  // would then end as missing_result.
  EXPECT_EQ(outcome, ResultOutcome::None);
  std::vector<std::string> kinds;
  for (const auto& e : get("s").events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"raw_jsonl", "backend_malformed", "raw_jsonl",
                                             "backend_malformed"}));
  // Exactly at the limit is still accepted, so the refusal starts one level further.
  const std::string at_limit =
      std::string(kEventDataDepthLimit, '[') + std::string(kEventDataDepthLimit, ']');
  EXPECT_TRUE(std::holds_alternative<LineEvent>(
      classify_backend_line(SessionBackend::Claude, at_limit)));
}

// A real backend that prints its result last: the turn's end is recorded only after its reader
// has handled every line and been joined, so the result decides the state.
TEST_F(ApiSessionStore, TheTurnsReaderIsJoinedBeforeItsEndIsRecorded) {
  put(fresh("s"));
  ASSERT_TRUE(begin_turn(store, "s", "t1", std::nullopt, "f"));
  ravelproc::ProcessConfig cfg;
  // The shell prints twenty numbered lines and then the result, 21 in all, and exits at once.
  // Recording the end at process exit, with lines still unread in the pipe, would miss the result
  // and store a failure.
  cfg.command = ravelproc::ProcessCommand::args(
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt 20 ]; do echo \"{\\\"n\\\":$i}\"; i=$((i+1)); done; "
       "echo '{\"event\":\"result\",\"result\":{\"status\":\"SUCCESS\"}}'"});
  cfg.env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}};
  cfg.capture = true;
  cfg.stderr_apart = true;
  cfg.stdin_mode = ravelproc::StdinMode::Null;
  auto process = std::make_shared<ravelproc::NativeProcess>(std::move(cfg));
  ASSERT_TRUE(process->start());
  // Filled in on the thread that runs the callback and handed over through the promise, so the
  // checks are made on the test's own thread.
  struct Seen {
    std::size_t readers = 0, finishers = 0;
    TurnState state = TurnState::Running;
  };
  std::promise<Seen> finished;
  start_turn_threads(
      process, TurnContext{store, "s", "t1", SessionBackend::Antigravity, store.log_path("s", 1)},
      [&] {
        Seen seen;
        // A reader joined a moment ago may still be listed while its exit completes.
        seen.readers =
            test::threads_named_become("dorv-turn-read", 0, std::chrono::milliseconds(500)) ? 0 : 1;
        // The callback runs on the finishing thread, so that one is expected to be still there:
        // the count is 1, not 0.
        seen.finishers = test::threads_named("dorv-turn-wait");
        // Loaded inside the callback to show that the end is already on disk when the callback is
        // called.
        auto rec = load_session_record(store, "s");
        if (rec && !rec->turns.empty()) seen.state = rec->turns.back().state;
        finished.set_value(seen);
      });
  auto done = finished.get_future();
  // The time limit turns a turn that does not finish into a failure instead of a test that hangs.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Seen seen = done.get();
  EXPECT_EQ(seen.readers, 0u);
  EXPECT_EQ(seen.finishers, 1u);
  EXPECT_EQ(seen.state, TurnState::Completed);
  auto rec = get("s");
  std::size_t raw = 0;
  for (const auto& e : rec.events) raw += e.kind == "raw_jsonl";
  // Twenty numbered lines and the result line, so none was lost between the process's exit and the
  // recorded end.
  EXPECT_EQ(raw, 21u);
}

}  // namespace
}  // namespace dorv::daemon::api_sessions
