// The checkout claim client against a real daemon started by the built binary, in process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "runner/checkout_presence/client.hpp"
#include "test_support/live_daemon.hpp"

namespace dorv::checkout_presence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives only the exit code, so callers compare it with 0.
int sh(const std::string& cmd) {
  return test::run_shell(cmd).code;
}

TEST(CheckoutReplies, ReadingTable) {
  // A refusal without a holder, or with a null one, is still a valid reply; callers have to test
  // holder before using it.
  auto refused = parse_reply(R"({"checkout_op":"refused","reason":"r"})");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->holder);
  EXPECT_FALSE(parse_reply(R"({"checkout_op":"refused","reason":"r","holder":null})")->holder);
  auto held = parse_reply(
      R"({"checkout_op":"refused","reason":"r","holder":{"session_id":"s","pid":3,"tool":"fix","started_at":1,"claimed":true}})");
  ASSERT_TRUE(held && held->holder);
  EXPECT_FALSE(held->holder->run);
  // The tag alone is not enough: a released reply without its boolean is an error, not a false.
  EXPECT_FALSE(parse_reply(R"({"checkout_op":"released"})"));
  EXPECT_FALSE(parse_reply(R"({"checkout_op":"bogus"})"));
  EXPECT_FALSE(parse_reply(""));
  EXPECT_TRUE(parse_reply(R"({"checkout_op":"who","occupants":[]})"));
  // The file name is the session ID in hex, byte by byte: 'a' is 61 and 'b' is 62. Characters such
  // as a slash in an ID therefore cannot change the path.
  EXPECT_EQ(claim_intent_path("/s", "ab").filename(), "6162");
  // An absent run is written as null.
  CheckoutOccupant o;
  o.session_id = "s";
  EXPECT_NE(present_request({"/w", "/w/.git"}, o).find(R"("run":null)"), std::string::npos);
}

// Replies as the daemon writes them read to what they say; an occupant reads through its own
// field list, so what the request writes is what the reply reads.
TEST(CheckoutReplies, DaemonTextsReadWhole) {
  const std::string occ =
      R"({"session_id":"dorv-1-2","pid":7,"tool":"fix","run":"r1","started_at":99,"claimed":true})";
  CheckoutOccupant want{"dorv-1-2", 7, "fix", "r1", 99, true};
  auto present = parse_reply(R"({"checkout_op":"present","others":[)" + occ +
                             R"(,{"session_id":"b","pid":0,"tool":"","run":null,"started_at":0,)"
                             R"("claimed":false}]})");
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_EQ(present->op, "present");
  ASSERT_EQ(present->occupants.size(), 2u);
  EXPECT_EQ(present->occupants[0], want);
  EXPECT_EQ(present->occupants[1], (CheckoutOccupant{"b", 0, "", std::nullopt, 0, false}));
  auto who = parse_reply(R"({"checkout_op":"who","occupants":[)" + occ + "]}");
  ASSERT_TRUE(who) << who.error().message();
  ASSERT_EQ(who->occupants.size(), 1u);
  EXPECT_EQ(who->occupants[0], want);
  // The occupant a present request writes is the one a reply reads.
  const auto line = present_request({"/w", "/w/.git"}, want);
  const auto at = line.find(R"("occupant":)");
  ASSERT_NE(at, std::string::npos);
  // The searched text "occupant": is 11 characters long, so the value starts at at + 11. Taking
  // off 12 in the length also drops the brace that closes the request, which works only while
  // occupant is its last member.
  const auto written = line.substr(at + 11, line.size() - at - 12);
  EXPECT_EQ(written, occ);
  auto held = parse_reply(R"({"checkout_op":"refused","reason":"checkout is already claimed",)"
                          R"("holder":)" +
                          occ + "}");
  ASSERT_TRUE(held && held->holder);
  EXPECT_EQ(*held->holder, want);
  EXPECT_EQ(held->reason, "checkout is already claimed");
  auto released = parse_reply(R"({"checkout_op":"released","released":true})");
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->released);
  EXPECT_EQ(parse_reply(R"({"checkout_op":"claimed"})")->op, "claimed");
  auto all = parse_reply(
      R"({"checkout_op":"who_all","occupants":[[{"worktree":"/w","common_git_dir":"/w/.git"},)" +
      occ + "]]}");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->op, "who_all");
  // Members in any order, the tag anywhere, unknown members skipped.
  auto moved = parse_reply(R"({"x":[1],"released":false,"checkout_op":"released"})");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_FALSE(moved->released);

  // A known tag does not excuse the rest: a missing list, an object in place of a list, an
  // occupant lacking fields, a string for a boolean and text after the closing brace each fail the
  // whole reply.
  for (const char* bad :
       {"", "[1]", "5", R"({"checkout_op":5})", R"({"others":[]})", R"({"checkout_op":"present"})",
        R"({"checkout_op":"present","others":{}})",
        R"({"checkout_op":"who","occupants":[{"pid":3}]})",
        R"({"checkout_op":"released","released":"yes"})", R"({"checkout_op":"refused"})",
        R"({"checkout_op":"bogus"})", R"({"checkout_op":"claimed"} x)"})
    EXPECT_FALSE(parse_reply(bad)) << bad;
}

// Gives each test its own running daemon and an empty git repository. daemon is declared first
// because the other members are initialized from it.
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
  // Two levels of result: the outer one reports a failed lookup, the inner one is empty when the
  // path lies in no checkout, which is not an error.
  auto none = checkout_key_for_path(tmp);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The root and a subdirectory give the same key, so sessions started in either compete for one
  // claim.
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
  // The bound leaves room for the retries through the grace period but catches a start that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_TRUE(fs::exists((*p)->intent_path()));
  // The claim was made from repo/sub and is found from repo, because both resolve to the same key.
  auto holder = find_claiming_occupant(state, repo, std::nullopt);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(*holder);
  EXPECT_EQ((*holder)->session_id, (*p)->session_id());
  EXPECT_EQ((*holder)->tool, "fix");
  EXPECT_EQ((*holder)->run, "https://x/1");
  // Excluding its own session, the holder is not reported.
  EXPECT_FALSE(*find_claiming_occupant(state, repo, (*p)->session_id()));
  // A second session of the same checkout, another process with its own presence connection,
  // is refused by the `claim` command with the holder named.
  std::ifstream info(state / "daemon.json");
  // The daemon publishes its port in this file; the script below needs it to open a connection of
  // its own.
  const auto port = nlohmann::json::parse(info)["port"].get<std::uint16_t>();
  // The script writes its two claim attempts to out.1 and out.2, and waits for the file go between
  // them.
  const fs::path script = tmp / "other.sh", out = tmp / "other.out", go = tmp / "go";
  {
    std::ofstream f(script);
    // The /dev/tcp path is a bash feature, so the script must run under bash. It announces itself
    // on descriptor 3, with its own PID in both the session ID and the pid field, and reads the
    // reply before claiming, so its presence is registered by then. The final exec keeps the PID
    // and the open descriptor, and with them the session, until the test kills it.
    f << "exec 3<>/dev/tcp/127.0.0.1/" << port << "\n"
      << "printf '{\"checkout_op\":\"present\",\"checkout\":{\"worktree\":\"%s\","
         "\"common_git_dir\":\"%s\"},\"occupant\":{\"session_id\":\"dorv-%s-0\",\"pid\":%s,"
         "\"tool\":\"do\",\"run\":null,\"started_at\":0,\"claimed\":false}}\\n' '"
      << (*k1)->worktree.string() << "' '" << (*k1)->common_git_dir.string()
      << "' $$ $$ >&3\n"
         "IFS= read -r line <&3\n"
         "export DORV_CHECKOUT_SESSION_ID=dorv-$$-0\n"
         "cd '"
      << repo.string() << "'\n"
      << DORV_EXE " claim acquire > '" << out.string() << ".1' 2>&1; echo rc=$? >> '"
      << out.string() << ".1'\n"
      << "while [ ! -e '" << go.string() << "' ]; do sleep 0.05; done\n"
      << DORV_EXE " claim acquire > '" << out.string() << ".2' 2>&1; echo rc=$? >> '"
      << out.string() << ".2'\n"
      << "exec sleep 60\n";
  }
  // The script's output is discarded so that the PID from echo is all there is to read. That PID
  // is also $$ inside the script, which lets the test rebuild its session ID.
  auto started = test::run_shell(env + "bash '" + script.string() + "' >/dev/null 2>&1 & echo $!");
  const auto other_pid = std::stoi(started.out);
  // Polls for up to about 10 seconds. The script appends the rc= line last, so its presence means
  // the command's output is complete; on a timeout the partial text is returned and shows up in
  // the failed comparison.
  auto read_when_done = [](const fs::path& p) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      std::ifstream f(p);
      text.assign(std::istreambuf_iterator<char>(f), {});
      if (text.find("rc=") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return text;
  };
  EXPECT_EQ(read_when_done(out.string() + ".1"),
            "[dorv] claim: checkout is already claimed; held by session " + (*p)->session_id() +
                " (fix https://x/1); choose a new worktree, wait for the claim to release, or "
                "cancel\nrc=1\n");
  // This process naming the other session is refused: only that session's processes speak for it.
  const std::string other_id = "dorv-" + std::to_string(other_pid) + "-0";
  auto forged = claim_checkout(state, **k1, other_id, false);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().kind, ClaimErrorKind::other);
  EXPECT_NE(forged.error().text.find("the request does not come from session " + other_id +
                                     " or a process it started"),
            std::string::npos)
      << forged.error().text;
  const auto intent = (*p)->intent_path();
  // Stopping has to end the background work promptly and take the intent file with it, since a
  // file left behind would outlive the session's claim.
  const auto stop_start = std::chrono::steady_clock::now();
  (*p)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 2s);
  EXPECT_FALSE(fs::exists(intent));
  // Its connection closed: the claim is gone with it, and the other session may take it.
  std::ofstream{go};
  EXPECT_EQ(read_when_done(out.string() + ".2"),
            "Claimed " + (*k1)->worktree.string() + "\nrc=0\n");
  ::kill(other_pid, SIGKILL);
  // Neither the refused rival nor the ordinary stop may raise the interrupt flag.
  EXPECT_FALSE(interrupt.load());
}

TEST_F(CheckoutLive, AClaimOutlivesQuietSpellsAndIsRestoredAfterADaemonRestart) {
  std::atomic<bool> interrupt{false};
  // The test restarts the daemon itself, so this callback starts nothing.
  auto p = start_checkout_presence(state, repo, "grind", std::nullopt, true, interrupt,
                                   [](const fs::path&) { return EnsureOutcome{}; });
  // error() may be read only when p holds no value, hence the condition in the message.
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().text);
  std::this_thread::sleep_for(4s);  // longer than any read timeout of the request line
  auto held = find_claiming_occupant(state, repo, std::nullopt);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->session_id, (*p)->session_id());
  ASSERT_EQ(sh(env + DORV_EXE " daemon restart"), 0);
  std::optional<CheckoutOccupant> back;
  // Allows about 10 seconds, 40 rounds of 250 ms. Lookups that fail while the daemon is down count
  // as not restored yet, so they do not end the test.
  for (int i = 0; i < 40 && !back; ++i) {
    std::this_thread::sleep_for(250ms);
    if (auto r = find_claiming_occupant(state, repo, std::nullopt); r && *r) back = **r;
  }
  ASSERT_TRUE(back) << "the claim was not restored after the restart";
  // The same session ID shows that the presence object reconnected and claimed again by itself;
  // the test made no second call to start it.
  EXPECT_EQ(back->session_id, (*p)->session_id());
  EXPECT_FALSE(interrupt.load());
}

TEST_F(CheckoutLive, StoppingDuringABackOffDoesNotWaitItOut) {
  std::atomic<bool> interrupt{false};
  // The daemon goes away and cannot come back: the thread backs off, and stop wakes it.
  auto p = start_checkout_presence(state, repo, "dorv", std::nullopt, false, interrupt,
                                   [](const fs::path&) {
                                     // Each attempt to bring the daemon back reports failure,
                                     // which keeps the thread in its retry loop until stop is
                                     // called.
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
  // Switching to another user ID needs root, so the test is skipped without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::ifstream f(state / "daemon.json");
  const auto info = nlohmann::json::parse(f);
  const auto port = info["port"].get<std::uint16_t>();
  auto key = checkout_key_for_path(repo);
  ASSERT_TRUE(key && *key);
  // Built before the fork, so the child only has to make system calls. The newline ends the
  // request.
  const std::string line = who_request(**key, std::nullopt) + "\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit code 3 keeps a failed switch from passing as an unanswered request.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is also no answer, so the child reports success.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(0);
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Received bytes give exit code 1, meaning the daemon answered. A closed connection makes recv
    // return 0, and three seconds of silence make it return -1; both give exit code 0.
    char b[64];
    ::_exit(::recv(fd, b, sizeof b, 0) > 0 ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Makes sure that the child exited by itself, since the exit code means nothing after a signal.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "another user's checkout request was answered";
}

}  // namespace
}  // namespace dorv::checkout_presence
