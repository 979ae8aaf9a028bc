// The checkout claim client against a real daemon started by the built binary, in process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "runner/checkout_presence/client.hpp"
#include "test_support/live_daemon.hpp"

namespace dorv::checkout_presence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string& cmd) {
  return test::run_shell(cmd).code;
}

TEST(CheckoutReplies, ReadingTable) {
  auto refused = parse_reply(R"({"checkout_op":"refused","reason":"r"})");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->holder);
  EXPECT_FALSE(parse_reply(R"({"checkout_op":"refused","reason":"r","holder":null})")->holder);
  auto held = parse_reply(
      R"({"checkout_op":"refused","reason":"r","holder":{"session_id":"s","pid":3,"tool":"fix","started_at":1,"claimed":true}})");
  ASSERT_TRUE(held && held->holder);
  EXPECT_FALSE(held->holder->run);
  EXPECT_FALSE(parse_reply(R"({"checkout_op":"released"})"));
  EXPECT_FALSE(parse_reply(R"({"checkout_op":"bogus"})"));
  EXPECT_FALSE(parse_reply(""));
  EXPECT_TRUE(parse_reply(R"({"checkout_op":"who","occupants":[]})"));
  EXPECT_EQ(claim_intent_path("/s", "ab").filename(), "6162");
  // An absent run is written as null.
  CheckoutOccupant o;
  o.session_id = "s";
  EXPECT_NE(present_request({"/w", "/w/.git"}, o).find(R"("run":null)"), std::string::npos);
}

class CheckoutLive : public ::testing::Test {
 protected:
  test::LiveDaemon daemon;
  fs::path tmp = daemon.scratch(), state = daemon.state(), repo = tmp / "repo";
  std::string env = daemon.env();

  void SetUp() override {
    fs::create_directories(repo / "sub");
    ASSERT_EQ(sh("git init -q '" + repo.string() + "'"), 0);
    ASSERT_TRUE(daemon.start());
  }
};

TEST_F(CheckoutLive, KeysClaimsThroughTheGraceAndStopRemovesTheIntent) {
  auto none = checkout_key_for_path(tmp);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto k1 = checkout_key_for_path(repo), k2 = checkout_key_for_path(repo / "sub");
  ASSERT_TRUE(k1 && *k1 && k2 && *k2);
  EXPECT_EQ(**k1, **k2);
  EXPECT_EQ((*k1)->worktree, fs::canonical(repo));

  std::atomic<bool> interrupt{false};
  // The daemon just started: the first claim meets the grace period and is retried.
  const auto start = std::chrono::steady_clock::now();
  auto p = start_checkout_presence(state, repo / "sub", "fix", "https://x/1", true, interrupt, {});
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_TRUE(*p);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_TRUE(fs::exists((*p)->intent_path()));
  auto holder = find_claiming_occupant(state, repo, std::nullopt);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(*holder);
  EXPECT_EQ((*holder)->session_id, (*p)->session_id());
  EXPECT_EQ((*holder)->tool, "fix");
  EXPECT_EQ((*holder)->run, "https://x/1");
  // Excluding its own session, the holder is not reported.
  EXPECT_FALSE(*find_claiming_occupant(state, repo, (*p)->session_id()));
  // A second session of the same checkout is refused with the holder named.
  auto other_sent = send_checkout_request(state, present_request(**k1, [] {
                                            CheckoutOccupant o;
                                            o.session_id = "dorv-1-1";
                                            o.tool = "do";
                                            return o;
                                          }()));
  ASSERT_TRUE(other_sent);
  auto refused = claim_checkout(state, **k1, "dorv-1-1", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClaimErrorKind::already_held);
  EXPECT_EQ(refused.error().text,
            "checkout is already claimed; held by session " + (*p)->session_id() +
                " (fix https://x/1); choose a new worktree, wait for the claim to release, or "
                "cancel");
  const auto intent = (*p)->intent_path();
  const auto stop_start = std::chrono::steady_clock::now();
  (*p)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 2s);
  EXPECT_FALSE(fs::exists(intent));
  // Its connection closed: the claim is gone with it, and the other session may take it.
  EXPECT_TRUE(claim_checkout(state, **k1, "dorv-1-1", false));
  EXPECT_FALSE(interrupt.load());
}

TEST_F(CheckoutLive, AClaimOutlivesQuietSpellsAndIsRestoredAfterADaemonRestart) {
  std::atomic<bool> interrupt{false};
  auto p = start_checkout_presence(state, repo, "grind", std::nullopt, true, interrupt,
                                   [](const fs::path&) { return EnsureOutcome{}; });
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().text);
  std::this_thread::sleep_for(4s);  // longer than any read timeout of the request line
  auto held = find_claiming_occupant(state, repo, std::nullopt);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->session_id, (*p)->session_id());
  ASSERT_EQ(sh(env + DORV_EXE " daemon restart"), 0);
  std::optional<CheckoutOccupant> back;
  for (int i = 0; i < 40 && !back; ++i) {
    std::this_thread::sleep_for(250ms);
    if (auto r = find_claiming_occupant(state, repo, std::nullopt); r && *r) back = **r;
  }
  ASSERT_TRUE(back) << "the claim was not restored after the restart";
  EXPECT_EQ(back->session_id, (*p)->session_id());
  EXPECT_FALSE(interrupt.load());
}

TEST_F(CheckoutLive, StoppingDuringABackOffDoesNotWaitItOut) {
  std::atomic<bool> interrupt{false};
  // The daemon goes away and cannot come back: the thread backs off, and stop wakes it.
  auto p = start_checkout_presence(state, repo, "dorv", std::nullopt, false, interrupt,
                                   [](const fs::path&) {
                                     EnsureOutcome o;
                                     o.ok = false;
                                     o.error = "daemon down";
                                     return o;
                                   });
  ASSERT_TRUE(p && *p);
  ASSERT_EQ(sh(env + DORV_EXE " daemon stop"), 0);
  std::this_thread::sleep_for(3s);  // past a few back-off rounds (0.5 s, 1 s, 2 s ...)
  const auto t = std::chrono::steady_clock::now();
  (*p)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
}

TEST_F(CheckoutLive, AnotherUsersRequestIsNotAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::ifstream f(state / "daemon.json");
  const auto info = nlohmann::json::parse(f);
  const auto port = info["port"].get<std::uint16_t>();
  auto key = checkout_key_for_path(repo);
  ASSERT_TRUE(key && *key);
  const std::string line = who_request(**key, std::nullopt) + "\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(0);
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    ::_exit(::recv(fd, b, sizeof b, 0) > 0 ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "another user's checkout request was answered";
}

}  // namespace
}  // namespace dorv::checkout_presence
