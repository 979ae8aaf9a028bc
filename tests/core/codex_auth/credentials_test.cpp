// dorv's own subscription login: the record's JSON, the owner-only file, the cross-process lock
// and the token refresh against a scripted loopback token endpoint.
#include "core/codex_auth/credentials.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_home.hpp"
#include "vantor_api/loopback_server.hpp"

namespace fs = std::filesystem;
namespace ca = dorv::codex_auth;
using dorv::test::ScopedEnv;
using vantor_test::LoopbackServer;
using vantor_test::Reply;
using vantor_test::SeenRequest;

namespace {

// Wall-clock time in whole seconds since the Unix epoch, the unit that expires_at_unix is compared
// in.
std::uint64_t now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A scripted token endpoint: the replies in order, the last one repeated.
struct TokenServer {
  // Must hold at least one reply before the first request arrives, because the handler indexes up
  // to size() - 1.
  std::vector<Reply> replies;
  // Counts the requests and also picks the reply: with two replies, requests 0, 1 and 2 get
  // indexes 0, 1 and 1.
  std::atomic<int> calls{0};
  // Declared after the replies and the counter that its handler uses, so both exist before the
  // server starts and are destroyed after it.
  LoopbackServer server{[this](const SeenRequest&) {
    const int i = calls++;
    return replies[std::min<std::size_t>(static_cast<std::size_t>(i), replies.size() - 1)];
  }};
  // Needs the server above to be built already, since its base address becomes the issuer that the
  // refresh code contacts.
  ScopedEnv issuer{"DORV_CODEX_ISSUER", server.base()};
  ScopedEnv client{"DORV_CODEX_CLIENT_ID", "app_test"};
};

Reply tokens(const std::string& body) {
  return Reply{200, {{"Content-Type", "application/json"}}, body, {}};
}

// A complete record whose expiry the caller picks, in Unix seconds. A value such as 1 is long past
// and makes a refresh due; nullopt stands for an unknown expiry.
ca::SubscriptionCredentials login(std::optional<std::uint64_t> expiry) {
  return {"old-access", "old-refresh", "acct-1", "me@example.com", expiry};
}

}  // namespace

// The result has two layers: the outer one says whether the file could be read, the inner one
// whether it holds a login. A missing file is a successful read of no login, while malformed text
// is an error.
TEST(CodexAuthRecord, ReadRulesOfTheFile) {
  dorv::test::TempHome home;
  // The old file is removed first, so nullopt really tests a missing file and no text carries over
  // from the previous call.
  auto read = [&](const std::optional<std::string>& text) {
    fs::remove(home.dorv() / "codex-auth.json");
    if (text) home.write(home.dorv() / "codex-auth.json", *text);
    return ca::read_credentials(home.path());
  };
  auto none = read(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Covers an empty file, missing tokens, a token of the wrong type, a negative and a fractional
  // expiry, text after the object, and a repeated key.
  for (const char* bad :
       {"", "{}", R"({"access_token":"a"})", R"({"access_token":"a","refresh_token":1})",
        R"({"access_token":"a","refresh_token":"r","expires_at_unix":-1})",
        R"({"access_token":"a","refresh_token":"r","expires_at_unix":1.5})",
        R"({"access_token":"a","refresh_token":"r"}x)",
        R"({"access_token":"a","access_token":"b","refresh_token":"r"})"}) {
    auto r = read(std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, ca::kCorrupted) << bad;
  }
  // Accepted variations: keys in another order, an unknown key, null for an optional field, and
  // whitespace after the object, unlike the stray x above.
  auto ok = read(R"({"email":null,"other":[1],"refresh_token":"r","access_token":"a"}  )"
                 "\n");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok,
            (ca::SubscriptionCredentials{"a", "r", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(CodexAuthRecord, WriteIsOwnerOnlyCompactAndReusesALeftTemporary) {
  dorv::test::TempHome home;
  fs::create_directories(home.dorv());
  // A leftover temporary must not block the next write, and it has to be gone once that write is
  // done.
  home.write(home.dorv() / "codex-auth.tmp", "left by a killed write");
  ASSERT_TRUE(ca::write_credentials(home.path(), {"a", "r", std::nullopt, std::nullopt, {}}));
  const fs::path file = home.dorv() / "codex-auth.json";
  // Absent optional fields are left out of the JSON rather than written as null.
  EXPECT_EQ(dorv::test::slurp(file), R"({"access_token":"a","refresh_token":"r"})");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(home.dorv() / "codex-auth.tmp"));
  ASSERT_TRUE(ca::write_credentials(home.path(), login(7)));
  EXPECT_EQ(dorv::test::slurp(file),
            R"({"access_token":"old-access","refresh_token":"old-refresh","account_id":"acct-1",)"
            R"("email":"me@example.com","expires_at_unix":7})");

  auto removed = ca::remove_credentials(home.path());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Removing a login that is not there succeeds too; the value false tells the caller that nothing
  // was deleted.
  auto again = ca::remove_credentials(home.path());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The lock file outlives the login. If it were unlinked, one process could hold the old file
  // while another locks a newly created one.
  EXPECT_TRUE(fs::exists(home.dorv() / "codex-auth.lock"));
}

TEST(CodexAuthLock, WaitsForAnotherProcessAndGivesUpAtItsDeadline) {
  dorv::test::TempHome home;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The holder leaves through _exit, so the child never runs the destructor of its copy of the
  // temporary home, nor the test runner's own shutdown.
  const pid_t holder = ::fork();
  if (holder == 0) {
    // Held until the child exits, about 600 ms after the byte is sent. A failed lock still sends
    // the byte, so the parent does not hang, and shows up as exit status 1.
    auto lock = ca::lock_credentials(home.path());
    (void)!::write(ready[1], "x", 1);
    ::usleep(lock ? 600'000 : 0);
    ::_exit(lock ? 0 : 1);
  }
  char c;
  // Blocks until the child has tried the lock; without this the parent could take it first and the
  // short wait below would succeed.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // A short deadline ends the wait with an error while the holder keeps the lock.
  auto early = ca::lock_credentials(home.path(), std::chrono::milliseconds(100));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text.rfind("could not lock dorv credentials: ", 0), 0u);
  // The default deadline outlasts the holder.
  const auto start = std::chrono::steady_clock::now();
  auto lock = ca::lock_credentials(home.path());
  EXPECT_TRUE(lock);
  // About 500 ms of the hold remain at this point, so 5 seconds leaves ample room on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs one due refresh per row and checks three things: the outcome, the number of requests sent,
// and what is left in the credentials file.
TEST(CodexAuthRefresh, AnswersOfTheTokenEndpoint) {
  const Reply ok = tokens(R"({"access_token":"new-a","refresh_token":"new-r","expires_in":3600})");
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::optional<std::string_view> error;  // none: success
    // Requests expected in total, which pins down the retries as well as the result.
    int calls;
  };
  // A 429 and a server_error body are retried, with three requests as the end for a lasting 429,
  // while 503 and 408 give up after one. The long body carries invalid_grant too, but with 5000
  // characters of padding it counts as an invalid answer and not as a rejection.
  const Case cases[] = {
      {"429 then 200", {Reply{429, {}, "", {}}, ok}, std::nullopt, 2},
      {"429 thrice", {Reply{429, {}, "", {}}}, ca::kRefreshUnavailable, 3},
      {"503", {Reply{503, {}, "", {}}}, ca::kRefreshUnavailable, 1},
      {"408", {Reply{408, {}, "", {}}}, ca::kRefreshUnavailable, 1},
      {"invalid_grant",
       {Reply{400, {}, R"({"error":"invalid_grant"})", {}}},
       ca::kRefreshRejected,
       1},
      {"reused",
       {Reply{401, {}, R"({"error":{"code":"refresh_token_reused"}})", {}}},
       ca::kRefreshRejected,
       1},
      {"server_error", {Reply{400, {}, R"({"error":"server_error"})", {}}, ok}, std::nullopt, 2},
      {"error object without code",
       {Reply{400, {}, R"({"error":{}})", {}}},
       ca::kRefreshInvalid,
       1},
      {"html", {Reply{400, {}, "<html>no</html>", {}}}, ca::kRefreshInvalid, 1},
      {"long body",
       {Reply{400, {}, R"({"error":"invalid_grant","pad":")" + std::string(5000, 'x') + "\"}", {}}},
       ca::kRefreshInvalid,
       1},
      {"blank refresh token",
       {tokens(R"({"access_token":"a","refresh_token":"  "})")},
       ca::kRefreshInvalid,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dorv::test::TempHome home;
    fs::create_directories(home.dorv());
    // Expiry 1 lies far in the past, so each row has to contact the endpoint.
    ASSERT_TRUE(ca::write_credentials(home.path(), login(1)));
    // Kept as raw text so that a failed refresh can be shown to leave the file byte for byte the
    // same.
    const std::string before = dorv::test::slurp(home.dorv() / "codex-auth.json");
    TokenServer ts;
    ts.replies = c.replies;
    auto got = ca::load_fresh_credentials(home.path());
    EXPECT_EQ(ts.calls.load(), c.calls);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, *c.error);
      EXPECT_EQ(dorv::test::slurp(home.dorv() / "codex-auth.json"), before);  // untouched
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->access_token, "new-a");
    EXPECT_EQ(got->refresh_token, "new-r");
    // The reply names neither account nor email, so both must be carried over from the old record.
    EXPECT_EQ(got->account_id, std::optional<std::string>("acct-1"));
    EXPECT_EQ(got->email, std::optional<std::string>("me@example.com"));
    ASSERT_TRUE(got->expires_at_unix);
    // The relative expires_in of 3600 is stored as an absolute time; the tolerance of 5 seconds
    // absorbs the time the test itself takes.
    EXPECT_NEAR(static_cast<double>(*got->expires_at_unix), static_cast<double>(now() + 3600), 5);
    auto stored = ca::read_credentials(home.path());
    ASSERT_TRUE(stored && *stored);
    // What the caller receives is also what later processes will read from disk.
    EXPECT_EQ(**stored, *got);
    auto seen = ts.server.seen();
    ASSERT_FALSE(seen.empty());
    // The first request shows the wire format: a form body with the old refresh token and the
    // client id taken from the environment.
    EXPECT_EQ(seen[0].target, "/oauth/token");
    EXPECT_EQ(seen[0].body,
              "grant_type=refresh_token&refresh_token=old-refresh&client_id=app_test");
  }
}

TEST(CodexAuthRefresh, WhenARefreshHappens) {
  dorv::test::TempHome home;
  fs::create_directories(home.dorv());
  TokenServer ts;
  // A JWT access token carrying exp and no expires_in: that exp is stored.
  ts.replies = {tokens(R"({"access_token":"h.eyJleHAiOjQxMDI0NDQ4MDB9.s","refresh_token":"n"})")};
  // With no record on disk the call fails at once; the count of 0 further down covers this step as
  // well.
  auto no = ca::load_fresh_credentials(home.path());
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().text, ca::kNoLogin);

  // An unknown expiry and one 120 seconds ahead both leave the token in use.
  for (auto expiry : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(now() + 120)}) {
    ASSERT_TRUE(ca::write_credentials(home.path(), login(expiry)));
    auto got = ca::load_fresh_credentials(home.path());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->access_token, "old-access");
  }
  EXPECT_EQ(ts.calls.load(), 0);

  // With 60 seconds left the token is refreshed although it has not expired yet, so the
  // early-refresh margin lies between 60 and 120 seconds.
  ASSERT_TRUE(ca::write_credentials(home.path(), login(now() + 60)));
  auto refreshed = ca::load_fresh_credentials(home.path());
  ASSERT_TRUE(refreshed) << refreshed.error().text;
  EXPECT_EQ(refreshed->expires_at_unix, std::optional<std::uint64_t>(4102444800));
  EXPECT_EQ(ts.calls.load(), 1);

  // A rejected token that is no longer the stored one: another holder refreshed already.
  auto stored = ca::refresh_after_rejection(home.path(), "old-access");
  ASSERT_TRUE(stored);
  // The new record comes from the file, and the unchanged count below shows that no request was
  // made for it.
  EXPECT_EQ(stored->refresh_token, "n");
  EXPECT_EQ(ts.calls.load(), 1);
  // The stored one rejected: refreshed whatever its expiry.
  auto again = ca::refresh_after_rejection(home.path(), stored->access_token);
  ASSERT_TRUE(again);
  // The stored expiry is decades away, so the rejection alone caused this second request.
  EXPECT_EQ(ts.calls.load(), 2);
}

// One side of the race below, in a process of its own (a fork of this threaded process could
// not use the HTTP engine).
TEST(CodexAuthRefreshChild, LoadsFreshCredentials) {
  // Set by the parent test and inherited through exec; it names the home that both children share.
  const char* home = ::getenv("DORV_TEST_REFRESH_HOME");
  if (!home) GTEST_SKIP() << "runs as a child of TwoProcessesRacingSpendTheRefreshTokenOnce";
  auto got = ca::load_fresh_credentials(home);
  ASSERT_TRUE(got) << got.error().text;
  // Holds for both children: one gets the token from the endpoint's reply, the other from the
  // record that the first one stored.
  EXPECT_EQ(got->access_token, "new-a");
}

TEST(CodexAuthRefresh, TwoProcessesRacingSpendTheRefreshTokenOnce) {
  // Keeps a child process from starting children of its own.
  if (::getenv("DORV_TEST_REFRESH_HOME")) GTEST_SKIP();
  dorv::test::TempHome home;
  fs::create_directories(home.dorv());
  ASSERT_TRUE(ca::write_credentials(home.path(), login(1)));
  TokenServer ts;
  // The second process takes the lock after the first wrote the new record and finds it fresh.
  ts.replies = {tokens(R"({"access_token":"new-a","refresh_token":"new-r","expires_in":3600})")};
  // Set before the forks so that both children inherit it, along with the issuer and client id set
  // by the token server.
  ScopedEnv child("DORV_TEST_REFRESH_HOME", home.path().string());
  // Resolved before forking, which leaves the child nothing to do but exec or exit.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=CodexAuthRefreshChild.*", nullptr);
      ::_exit(127);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exec ends with 127 and is caught here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The count is the real proof. A second request would get the same successful reply, so both
  // children would pass even if the old refresh token had been spent twice.
  EXPECT_EQ(ts.calls.load(), 1);
}

// The payload is the part after the first dot. A missing signature part is accepted, but a missing
// dot or a character outside the base64url alphabet such as * gives nothing, and so does a
// fractional exp.
TEST(CodexAuthJwt, PayloadDecoding) {
  EXPECT_EQ(ca::decode_jwt_payload("a.eyJleHAiOjF9.b"), std::optional<std::string>(R"({"exp":1})"));
  EXPECT_EQ(ca::decode_jwt_payload("a.eyJleHAiOjF9"), std::optional<std::string>(R"({"exp":1})"));
  EXPECT_FALSE(ca::decode_jwt_payload("no-dot"));
  EXPECT_FALSE(ca::decode_jwt_payload("a.b*c.d"));
  EXPECT_EQ(ca::jwt_expiry("a.eyJleHAiOjF9.b"), std::optional<std::uint64_t>(1));
  EXPECT_FALSE(ca::jwt_expiry("a.eyJleHAiOjEuNX0.b"));  // {"exp":1.5}
}
