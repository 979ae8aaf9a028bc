/*
 * Runs the launch-context files through their life in a real temporary directory. A record is
 * first written as pending under a token, the token travels to the child in its environment, and
 * finalize_session then uses it to find the record and copy it under a key made from the session
 * id. Pruning later removes old files by modification time, which the tests set by hand. The
 * closing test skips the disk and checks the record decoder on JSON text, including its exact
 * error messages.
 */
#include "core/launch_context/launch_context.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/launch_plan/read.hpp"

namespace dorv::launch_context {
namespace {
namespace fs = std::filesystem;
using launch_plan::LaunchContextRecord;

// GoogleTest builds a new fixture object for each test, so every test has its own state directory
// and can count files without seeing those of another.
class LaunchContextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array and not a pointer to a literal, because mkdtemp replaces the
    // trailing X characters in place.
    char tmpl[] = "/tmp/dorv-launch-context-XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // state path.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    state_ = tmpl;
  }
  void TearDown() override { fs::remove_all(state_); }

  // Only names the path. The directory exists once write_pending or the test itself has created
  // it.
  fs::path folder() const { return state_ / kFolder; }

  // A file that cannot be opened reads as an empty string, so the caller's next check on the text
  // is what fails.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A record file with its modification time set `age` before now.
  void put(const std::string& name, std::chrono::nanoseconds age, std::int64_t now) {
    fs::create_directories(folder());
    std::ofstream(folder() / name) << "{}";
    // A negative age puts the file in the future. The time is then split for timespec:
    // 3'000'000'007 ns becomes 3 s and 7 ns.
    std::int64_t t = now - age.count();
    struct timespec times[2] = {{t / 1'000'000'000, t % 1'000'000'000},
                                {t / 1'000'000'000, t % 1'000'000'000}};
    // Sets access and modification time alike. A failed ASSERT leaves this helper only; the
    // calling test goes on, though marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / name).c_str(), times, 0), 0);
  }

  // Has no session on purpose: a pending record does not know it yet, and the finalize test adds
  // it to build its expected value.
  static LaunchContextRecord record() {
    LaunchContextRecord r;
    r.launched_at = 1766100000;
    r.dorv_version = "2.8.78";
    r.harness = "claude";
    r.route = launch_plan::LaunchContextRoute::Direct;
    r.provider = "kimi";
    r.max_context_tokens = {200000, launch_plan::Source::Ambient};
    r.auto_compact_window = {std::nullopt, launch_plan::Source::Unset};
    return r;
  }

  fs::path state_;
};

TEST(LaunchContextKey, SessionKeyIsTheLabelledDigest) {
  // Fixed digests pin the key itself. Copies are stored under this name, so another way of
  // computing it would no longer find files already on disk.
  EXPECT_EQ(session_key("session-abc"),
            "60b7f2f2f3de8f01bf59462a95407dcc7082351aaf8f93b8260322811a37588e");
  EXPECT_EQ(session_key(""), "335c4536df271c291753855d477e1a0e7b608b80f9b3ba60472e3ab0c664854f");
  EXPECT_NE(session_key("a"), session_key("b"));
}

TEST(LaunchContextKey, TokensAreSixteenHexDigits) {
  EXPECT_TRUE(valid_token("0123456789abcdef"));
  EXPECT_TRUE(valid_token("0123456789ABCDEF"));
  // One digit short, one too many, a letter outside hex, path characters and empty text. The token
  // becomes part of a file name, so slashes and dots must not get through.
  for (const char* bad :
       {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "../../../etc/pw", ""}) {
    EXPECT_FALSE(valid_token(bad)) << bad;
  }
}

TEST_F(LaunchContextFiles, PendingRecordIsOwnerOnlyAndFinalizedUnderTheSessionKey) {
  auto token = write_pending(state_, record());
  ASSERT_TRUE(token);
  EXPECT_TRUE(valid_token(*token));
  // Upper-case digits pass valid_token, but tokens made by write_pending are expected in lower
  // case.
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  fs::path pending = folder() / ("pending-" + *token + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(pending.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = read(pending);
  EXPECT_EQ(text.find("{\"v\":1,\"session\":null,"), 0u) << text;

  finalize_session(state_, *token, "session-abc");
  fs::path copy = folder() / (session_key("session-abc") + ".json");
  auto final_record = launch_plan::launch_context_record_from_slice(read(copy));
  ASSERT_TRUE(final_record) << final_record.error().message();
  LaunchContextRecord expected = record();
  // The copy differs from the pending record in this one member, and it stores the digest, not the
  // session id as given.
  expected.session = session_key("session-abc");
  EXPECT_EQ(*final_record, expected);
  EXPECT_TRUE(fs::exists(pending));  // left for pruning

  finalize_session(state_, *token, "");
  // This token has the right length but is not hex. Neither this call nor the one with an empty
  // session id may report an error or leave a copy behind.
  finalize_session(state_, "zzzzzzzzzzzzzzzz", "s2");
  EXPECT_FALSE(fs::exists(folder() / (session_key("s2") + ".json")));
}

TEST_F(LaunchContextFiles, AttachLeavesExactlyOneTokenInTheEnvironment) {
  std::vector<launch_plan::EnvPair> env = {
      {"dorv_launch_context_token", "stale"}, {"PATH", "/bin"}, {"DORV_LAUNCH_CONTEXT_TOKEN", "x"}};
  attach_to_launch(state_, record(), env);
  // Three entries go in and two come out: both spellings of the stale variable are dropped, PATH
  // stays, and the new token is appended last.
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].first, "PATH");
  EXPECT_EQ(env[1].first, "DORV_LAUNCH_CONTEXT_TOKEN");
  EXPECT_TRUE(fs::exists(folder() / ("pending-" + env[1].second + ".json")));

  // A state folder that cannot be written gives no token and drops the stale ones all the same.
  std::ofstream(state_ / "file") << "";
  env = {{"DORV_LAUNCH_CONTEXT_TOKEN", "stale"}};
  // A regular file stands where the state folder should be, so creating a directory below it fails
  // even for root, which a permission change would not ensure.
  attach_to_launch(state_ / "file", record(), env);
  EXPECT_TRUE(env.empty());
}

TEST_F(LaunchContextFiles, CorruptPendingRecordMakesNoCopy) {
  fs::create_directories(folder());
  // Valid JSON with a well-formed token, so the call gets as far as decoding and stops there
  // because required keys such as launched_at are missing.
  std::ofstream(folder() / "pending-00000000000000aa.json") << R"({"v":1,"session":null})";
  finalize_session(state_, "00000000000000aa", "s");
  EXPECT_FALSE(fs::exists(folder() / (session_key("s") + ".json")));
  EXPECT_TRUE(fs::exists(folder() / "pending-00000000000000aa.json"));
  finalize_session(state_, "00000000000000bb", "s");  // missing file: silent
}

TEST_F(LaunchContextFiles, PruneKeepsTheNewestTwoHundredAndNothingPastFourteenDays) {
  using namespace std::chrono;
  // Taken once and passed to both put and prune, so ages are exact and do not depend on how long
  // the test runs.
  std::int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Ages one second apart give a strict order: r0 is the newest of them and r204 the oldest.
  for (int i = 0; i < 205; ++i) put("r" + std::to_string(i) + ".json", seconds(i), now);
  put("old.json", hours(24 * 15), now);
  put("edge.json", seconds(kMaxAgeSecs), now);
  // A file dated ahead of now counts as the newest, so it takes one of the two hundred places.
  put("future.json", -hours(1), now);
  // Older than the limit, yet kept because pruning concerns .json files only.
  put("notes.txt", hours(24 * 30), now);
  prune(folder(), now);
  EXPECT_FALSE(fs::exists(folder() / "old.json"));
  EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder() / "future.json"));
  // 205 fresh + edge + future = 207 young; the 7 oldest go, the edge record among them.
  EXPECT_FALSE(fs::exists(folder() / "edge.json"));
  // The 200 kept files are future.json and r0 to r198. The 7 removed from the young ones are
  // edge.json and r199 to r204.
  for (int i = 0; i < 199; ++i)
    EXPECT_TRUE(fs::exists(folder() / ("r" + std::to_string(i) + ".json"))) << i;
  for (int i = 199; i < 205; ++i)
    EXPECT_FALSE(fs::exists(folder() / ("r" + std::to_string(i) + ".json"))) << i;
}

TEST_F(LaunchContextFiles, ExactlyFourteenDaysStaysOneSecondMoreGoes) {
  using namespace std::chrono;
  std::int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // The age limit is inclusive: a file goes when it is older than kMaxAgeSecs, not when it reaches
  // it.
  put("edge.json", seconds(kMaxAgeSecs), now);
  put("over.json", seconds(kMaxAgeSecs + 1), now);
  prune(folder(), now);
  EXPECT_TRUE(fs::exists(folder() / "edge.json"));
  EXPECT_FALSE(fs::exists(folder() / "over.json"));
  prune(state_ / "missing", now);  // an unlistable folder is left alone
}

}  // namespace
}  // namespace dorv::launch_context

namespace dorv::launch_context {
namespace {

// Lacks the braces and the `v` key, so a case can supply its own version, repeat it or append
// further members.
constexpr const char* kBody =
    R"("launched_at":1,"dorv_version":"2.8.78","harness":"claude","route":"native",)"
    R"("provider":"claude","max_context_tokens":{"source":"unset"},)"
    R"("auto_compact_window":{"value":200000,"source":"ambient"})";

TEST(LaunchContextRecordRead, DecodesByItsTable) {
  // The decoder does not insist on version 1, skips the unknown `later` key with its nested
  // content, and treats a null override like an absent one.
  auto r = launch_plan::launch_context_record_from_slice(std::string(R"({"v":7,)") + kBody +
                                                         R"(,"autocompact_pct_override":null,)"
                                                         R"("later":{"x":[]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->v, 7u);
  EXPECT_FALSE(r->session);
  EXPECT_FALSE(r->autocompact_pct_override);
  EXPECT_EQ(r->max_context_tokens,
            (launch_plan::Setting{std::nullopt, launch_plan::Source::Unset}));
  EXPECT_EQ(r->auto_compact_window.value, 200000u);

  // Missing keys are reported in declaration order once the object ends, while a bad value is
  // reported as soon as it is read. That is why the unknown route wins over the keys missing from
  // the same text.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"v":1,"dorv_version":"x"})", "missing field `launched_at`"},
      {R"({"launched_at":1})", "missing field `v`"},
      {std::string(R"({"v":1,)") + kBody + R"(,"v":1})", "duplicate field `v`"},
      {std::string(R"({"v":null,)") + kBody + "}", "invalid type: null, expected u32"},
      {R"({"v":1,"max_context_tokens":{"value":200000}})", "missing field `source`"},
      {R"({"v":1,"route":"unified"})",
       "unknown variant `unified`, expected one of `direct`, `unified_gateway`, `codex_bridge`, "
       "`native`"},
      {std::string(R"({"v":1,)") + kBody + "} x", "trailing characters"},
      {"[1]", "invalid type: sequence, expected struct LaunchContextRecord"},
  };
  for (const auto& [doc, text] : bad) {
    auto e = launch_plan::launch_context_record_from_slice(doc);
    ASSERT_FALSE(e) << doc;
    EXPECT_EQ(e.error().text(), text) << doc;
  }
}

}  // namespace
}  // namespace dorv::launch_context
