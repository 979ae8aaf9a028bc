#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "common/read_file.hpp"
#include "core/process_scan/scan.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/toast/statusline/command.hpp"
#include "ui/toast/statusline/ledger.hpp"
#include "ui/toast/statusline/publisher.hpp"

namespace sl = dorv::toast::statusline;

namespace {

std::string line(const std::string& id, std::uint64_t in, std::uint64_t created,
                 std::uint64_t cached, std::uint64_t out, const std::string& extra = "") {
  return R"({"message":{"id":")" + id + R"(","model":"m-1","usage":{"input_tokens":)" +
         std::to_string(in) + R"(,"cache_creation_input_tokens":)" + std::to_string(created) +
         R"(,"cache_read_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":)" +
         std::to_string(out) + "}}" + extra + "}\n";
}

void append(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

struct Ledger : ::testing::Test {
  dorv::test::TempDir dir{"dorv-ledger"};
  std::filesystem::path state = sl::toast_file_path(dir.path() / "state", 4242);
  std::filesystem::path transcript = dir.path() / "t" / "conv.jsonl";
  std::string nonce = "n1";
  std::uint64_t now = 1'000'000;

  void SetUp() override {
    std::filesystem::create_directories(transcript.parent_path());
    write_state(true);
  }
  void write_state(bool with_owner) {
    sl::StatusState s;
    s.updated_ms = now;
    s.launch_nonce = nonce;
    if (with_owner) {
      const auto pid = static_cast<std::uint32_t>(::getpid());
      s.owner_identity =
          sl::ProcessIdentity{pid, dorv::process_scan::process_start_secs(pid).value()};
    }
    ASSERT_TRUE(sl::store_status_state(state, s));
  }
  std::string payload() const { return R"({"transcript_path":")" + transcript.string() + R"("})"; }
  std::optional<sl::StatusUsage> run(std::optional<std::string> model = "session-m") {
    return sl::ledger_usage(state, payload(), model, nonce, std::nullopt, now);
  }
  bool exists(const char* ext) const {
    return std::filesystem::exists(sl::sibling_path(state, ext));
  }
};

}  // namespace

TEST_F(Ledger, CountsCompleteLinesAndRepeatsOfAMessageOnce) {
  append(transcript, line("a", 1, 2, 3, 10, R"(,"timestamp":"2026-01-01T00:00:01Z")"));
  append(transcript, line("a", 1, 2, 3, 10));                  // the same numbers again
  append(transcript, "{\"type\":\"user\",\"message\":{}}\n");  // no usage: ignored
  append(transcript, line("b", 5, 0, 7, 1).substr(0, 30));     // still being written
  auto u = run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->provider, "claude");
  EXPECT_EQ(u->model, "m-1");
  EXPECT_EQ(u->request_count, 1u);
  EXPECT_EQ(u->cached_input_tokens, 3u);
  EXPECT_EQ(u->uncached_input_tokens, 3u);
  EXPECT_EQ(u->output_tokens, 10u);
  EXPECT_EQ(u->cache_health, "unavailable");
  auto snap = sl::read_usage_snapshot(state, nonce, now);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->usage, *u);
  EXPECT_EQ(snap->conversation, sl::sha256_hex(transcript.string()));

  // The rest of the pending line arrives; a later state of message a raises its output.
  append(transcript, line("b", 5, 0, 7, 1).substr(30));
  append(transcript, line("a", 1, 2, 3, 50));
  u = run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->request_count, 2u);
  EXPECT_EQ(u->output_tokens, 51u);
  EXPECT_EQ(u->cached_input_tokens, 10u);
  EXPECT_EQ(u->uncached_input_tokens, 8u);
  // No timestamp on the last lines: the ledger forgets the last one.
  auto ledger = sl::parse_ledger(
      common::read_file(sl::sibling_path(state, "usage.state.json"), 1 << 20).value());
  ASSERT_TRUE(ledger);
  EXPECT_FALSE(ledger->last_timestamp);
  EXPECT_FALSE(ledger->uncertain);
}

TEST_F(Ledger, UncertainLinesShowOnlyTheModelFromThenOn) {
  const std::string bad_lines[] = {
      "not json\n",
      R"({"message":{"id":"x","usage":{"input_tokens":1,"cache_creation_input_tokens":0,"output_tokens":1}}})"
      "\n",
      R"({"message":{"id":"x","usage":{"input_tokens":-1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"
      "\n",
      R"({"message":{"id":"x","usage":{"input_tokens":1.5,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"
      "\n",
      R"({"message":{"id":"  ","usage":{}}})"
      "\n",
  };
  for (const auto& bad : bad_lines) {
    std::filesystem::remove(transcript);
    std::filesystem::remove(sl::sibling_path(state, "usage.state.json"));
    append(transcript, line("a", 1, 0, 0, 1));
    ASSERT_TRUE(run()) << bad;
    EXPECT_TRUE(exists("usage.json"));
    append(transcript, bad);
    EXPECT_FALSE(run()) << bad;
    EXPECT_FALSE(exists("usage.json")) << bad;
    append(transcript, line("c", 1, 0, 0, 1));
    EXPECT_FALSE(run()) << bad;
  }
}

TEST_F(Ledger, SubagentTranscriptsAndRewrittenFiles) {
  const auto sub = dir.path() / "t" / "conv" / "subagents";
  std::filesystem::create_directories(sub);
  append(sub / "s1.jsonl", line("s", 1, 0, 0, 2));
  append(sub / "skip.txt", line("z", 100, 0, 0, 100));
  append(transcript, line("m", 1, 0, 0, 3));
  append(transcript, line("s", 1, 0, 0, 2));  // the subagent's message copied: counted once
  auto u = run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->request_count, 2u);
  EXPECT_EQ(u->output_tokens, 5u);

  // Truncated below the cursor: read again from 0; equal numbers are skipped.
  std::filesystem::resize_file(transcript, 0);
  append(transcript, line("m", 1, 0, 0, 3));
  u = run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->output_tokens, 5u);

  // Rewritten from the start with other numbers for a counted message: uncertain.
  std::filesystem::remove(transcript);
  append(transcript, line("m", 1, 0, 0, 9));
  append(transcript, line("n", 1, 0, 0, 1));
  EXPECT_FALSE(run());

  // The same id with other numbers in another transcript is uncertain as well.
  std::filesystem::remove(sl::sibling_path(state, "usage.state.json"));
  std::filesystem::remove(transcript);
  append(transcript, line("s", 1, 0, 0, 7));
  EXPECT_FALSE(run());
}

TEST_F(Ledger, NothingScannedOrWrittenWithoutAConfirmedOwnerOrAJsonlPath) {
  append(transcript, line("a", 1, 0, 0, 1));
  write_state(false);
  EXPECT_FALSE(run());
  EXPECT_FALSE(exists("usage.json"));
  EXPECT_FALSE(exists("usage.state.json"));

  write_state(true);
  const auto upper = dir.path() / "t" / "conv2.JSONL";
  append(upper, line("a", 1, 0, 0, 1));
  EXPECT_FALSE(sl::ledger_usage(state, R"({"transcript_path":")" + upper.string() + R"("})",
                                std::nullopt, nonce, std::nullopt, now));
  for (const char* p : {"not json", "{}", R"({"transcript_path":3})"})
    EXPECT_FALSE(sl::ledger_usage(state, p, std::nullopt, nonce, std::nullopt, now)) << p;
  EXPECT_FALSE(exists("usage.state.json"));
}

TEST_F(Ledger, BusyLockShowsTheFallbackSnapshotWithoutTouchingTheLedger) {
  append(transcript, line("a", 1, 0, 0, 1));
  ASSERT_TRUE(run());
  append(transcript, line("b", 1, 0, 0, 1));
  const auto lock = sl::sibling_path(state, "usage.lock");
  const int fd = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description: a second open of the same file conflicts.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto u = run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->request_count, 1u);
  // A snapshot more than 90 s old is no fallback.
  EXPECT_FALSE(sl::ledger_usage(state, payload(), std::nullopt, nonce, std::nullopt, now + 90001));
  ::close(fd);
  u = run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->request_count, 2u);
}

TEST_F(Ledger, LargeTranscriptsAreCaughtUpOverSeveralRuns) {
  std::string chunk;
  const std::string pad(1000, 'x');
  std::uint64_t lines = 0;
  while (chunk.size() < 20u << 20) {
    chunk += line("id" + std::to_string(lines), 1, 0, 0, 1, R"(,"pad":")" + pad + "\"");
    ++lines;
  }
  append(transcript, chunk);
  EXPECT_FALSE(run());  // nothing to fall back on yet
  EXPECT_TRUE(exists("usage.state.json"));
  EXPECT_FALSE(run());
  auto u = run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->request_count, lines);
}

TEST_F(Ledger, ModelsAreMaskedCleanedAndFollowTheNewestTimestamp) {
  append(
      transcript,
      R"({"timestamp":"2026-01-02","message":{"id":"a","model":"sk-abcdefghijklmnopqrstu\u001b[31m","usage":{"input_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"
      "\n");
  append(
      transcript,
      R"({"timestamp":"2026-01-01","message":{"id":"b","model":"old","usage":{"input_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"
      "\n");
  auto u = run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->model, "****rstu[31m");
  append(
      transcript,
      R"({"message":{"id":"c","usage":{"input_tokens":1,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"
      "\n");
  u = run(std::nullopt);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->model, "unknown model");
}

TEST_F(Ledger, ANewLaunchOrConversationStartsAFreshLedger) {
  append(transcript, line("a", 1, 0, 0, 1));
  ASSERT_TRUE(run());
  nonce = "n2";
  write_state(true);
  auto u = run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->request_count, 1u);  // counted again under the new launch, not added
  auto ledger = sl::parse_ledger(
      common::read_file(sl::sibling_path(state, "usage.state.json"), 1 << 20).value());
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->launch_nonce, "n2");
}

TEST_F(Ledger, TheEndOfTheLaunchRemovesTheLedgerFiles) {
  append(transcript, line("a", 1, 0, 0, 1));
  ASSERT_TRUE(run());
  EXPECT_TRUE(exists("usage.lock"));
  // A run that never lets go of the lock does not hold up the end of the launch for ever.
  const auto lock = sl::sibling_path(state, "usage.lock");
  const int fd = ::open(lock.c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  sl::remove_launch_files(state);
  ::close(fd);
  for (const char* ext : {"json", "usage.json", "usage.state.json", "usage.lock"})
    EXPECT_FALSE(exists(ext)) << ext;
}

TEST(LedgerFiles, CompactKeysInOrderAndStrictReading) {
  sl::Ledger l{"n", "c", {{"k", {5, "p", "t"}}}, {{"m", {"k", {1, 2, 3, 4}}}}, false, {}, {}};
  EXPECT_EQ(
      sl::ledger_json(l),
      R"({"launch_nonce":"n","conversation":"c","files":{"k":{"offset":5,"prefix_hash":"p","tail_hash":"t"}},"seen":{"m":{"source":"k","counts":{"input":1,"created":2,"cached":3,"output":4}}},"uncertain":false,"usage":null,"last_timestamp":null})");
  EXPECT_EQ(sl::parse_ledger(sl::ledger_json(l)).value(), l);
  EXPECT_TRUE(
      sl::parse_ledger(R"({"launch_nonce":"n","files":{},"seen":{},"uncertain":true,"x":1})"));
  EXPECT_FALSE(sl::parse_ledger(R"({"launch_nonce":"n","files":{},"uncertain":true})"));
  EXPECT_FALSE(sl::parse_snapshot(R"({"launch_nonce":"n","updated_ms":-1,"usage":null})"));
}

// What each kind of transcript line does to a ledger that has counted one message: a message
// with usage is counted, a line without one is passed over, a line that cannot be told apart
// from a miscount makes the ledger uncertain.
TEST_F(Ledger, EachKindOfTranscriptLine) {
  const std::string usage =
      R"("usage":{"input_tokens":2,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
      R"("output_tokens":3})";
  const auto with = [&](const std::string& tokens) {
    return R"({"message":{"id":"z","usage":{"input_tokens":)" + tokens +
           R"(,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})";
  };
  enum class Kind { counted, passed, uncertain };
  struct Case {
    std::string text;
    Kind kind;
    std::string model = "session-m";
  };
  const std::vector<Case> cases = {
      {R"({"message":{"id":"z","model":"m-2",)" + usage + "}}", Kind::counted, "m-2"},
      // Members the ledger does not read, however big or deep, are passed over.
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"é\n"},{"a":[[{}]]}],)"
       R"("id":"z","stop":null,)" +
           usage + R"(},"uuid":"u","timestamp":"2026-01-03"})",
       Kind::counted},
      {R"({"message":{"id":"z","model":7,)" + usage + R"(},"timestamp":5})", Kind::counted},
      {R"({"message":{"id":"z","model":"",)" + usage + "}}", Kind::counted},
      {"[1,2]", Kind::passed},
      {R"("text")", Kind::passed},
      {"null", Kind::passed},
      {R"({"message":"m"})", Kind::passed},
      {R"({"message":[1]})", Kind::passed},
      {R"({"message":{"id":"z"}})", Kind::passed},
      {R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result"}]}})",
       Kind::passed},
      {"{", Kind::uncertain},
      {"", Kind::uncertain},
      {"not json", Kind::uncertain},
      {R"({"message":{)" + usage + "}}", Kind::uncertain},
      {R"({"message":{"id":5,)" + usage + "}}", Kind::uncertain},
      {R"({"message":{"id":"z","usage":"u"}})", Kind::uncertain},
      {R"({"message":{"id":"z","usage":null}})", Kind::uncertain},
      {with("18446744073709551616"), Kind::uncertain},
      {with("1e2"), Kind::uncertain},
      {with(R"("1")"), Kind::uncertain},
      {with("null"), Kind::uncertain},
      {with("[1]"), Kind::uncertain},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(transcript);
    std::filesystem::remove(sl::sibling_path(state, "usage.state.json"));
    std::filesystem::remove(sl::sibling_path(state, "usage.json"));
    append(transcript, line("a", 1, 0, 0, 1));
    append(transcript, c.text + "\n");
    auto u = run();
    if (c.kind == Kind::uncertain) {
      EXPECT_FALSE(u) << c.text;
      continue;
    }
    ASSERT_TRUE(u) << c.text;
    if (c.kind == Kind::passed) {
      EXPECT_EQ(u->request_count, 1u) << c.text;
      EXPECT_EQ(u->model, "m-1") << c.text;
    } else {
      EXPECT_EQ(u->request_count, 2u) << c.text;
      EXPECT_EQ(u->output_tokens, 4u) << c.text;
      EXPECT_EQ(u->model, c.model) << c.text;
    }
  }
}
