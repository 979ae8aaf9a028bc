// The HTTP API of a real daemon started by the built binary in a temporary state folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/daemon_client/client.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::daemon {
namespace {

namespace fs = std::filesystem;

// std::system returns a wait status, not an exit code, so the code is unpacked here; -1 stands for
// a command that did not exit normally.
int run(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Starts a separate daemon for each test and stops it afterwards. SetUp reads the port and both
// tokens from the daemon.json in the state folder, and api() uses them for its requests.
class DaemonHttpApi : public ::testing::Test {
 protected:
  // Must stay the first member: home and state are built from its path.
  test::TempDir tmp{"dorv-daemon-http"};
  fs::path home = tmp.path() / "home", state = tmp.path() / "state";
  state_files::DaemonInfo info;
  std::string host;

  void SetUp() override {
    fs::create_directories(home);
    // HOME and the state folder both point into the temporary folder, which keeps this daemon
    // apart from one the user may be running.
    ASSERT_EQ(run("env HOME='" + home.string() + "' DORV_DAEMON_STATE_DIR='" + state.string() +
                  "' DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 " DORV_EXE " daemon restart"),
              0);
    auto i = state_files::read_daemon_info_file(state / "daemon.json");
    ASSERT_TRUE(i.has_value());
    info = *i;
    // These fields are optional and are dereferenced without a check from here on. A failed ASSERT
    // in SetUp skips the test body, but TearDown still runs.
    ASSERT_TRUE(info.dashboard_port && info.api_token && info.dashboard_token);
    host = "127.0.0.1:" + std::to_string(*info.dashboard_port);
  }
  void TearDown() override {
    // A daemon that never started has pid 0, and kill(0) would end the test runner's own group.
    if (!daemon_client::shutdown_daemon(state) && info.pid > 0)
      ::kill(static_cast<pid_t>(info.pid), SIGKILL);
  }
  // Opens a new connection for each call and sends the Host with its port and the API token.
  test::HttpReply api(std::string_view method, std::string_view target,
                      std::string_view body = {}) {
    test::HttpConnection c(*info.dashboard_port);
    return c.request(method, target,
                     {{"Host", host}, {"Authorization", "Bearer " + *info.api_token}}, body);
  }
};

TEST_F(DaemonHttpApi, TokensHealthAndTheSeamsOfThisBuild) {
  // The alphabet needs no escaping in a URL query or a cookie.
  for (const auto* t : {&*info.api_token, &*info.dashboard_token}) {
    EXPECT_EQ(t->size(), 22u);
    EXPECT_EQ(
        t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
  }
  EXPECT_NE(*info.api_token, *info.dashboard_token);
  auto h = api("GET", "/v1/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"status":"ok","api_version":"v1"})");
  auto doc = api("GET", "/v1/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_TRUE(doc.body.starts_with(R"({"openapi":"3.1.0")"));
  // The Host is right here, so the missing token alone causes the 401.
  test::HttpConnection anon(*info.dashboard_port);
  EXPECT_EQ(anon.request("GET", "/v1/health", {{"Host", host}}).status, 401);
  // The dashboard token is not the API token.
  test::HttpConnection wrong(*info.dashboard_port);
  EXPECT_EQ(wrong
                .request("GET", "/v1/health",
                         {{"Host", host}, {"Authorization", "Bearer " + *info.dashboard_token}})
                .status,
            401);
  auto s = api("GET", "/v1/sessions");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "[]");
  auto inj = api("POST", "/v1/sessions/sess-1-1/inject", R"({"message":"hi"})");
  EXPECT_EQ(inj.status, 404);
  EXPECT_EQ(api("POST", "/v1/board/messages", R"({"to":"x","body":"y"})").status, 201);
}

// Forks a child that becomes another user and sends a request with the right token. Its exit code
// carries the result: 0 for no reply, 1 for a reply, 3 if the change of user failed and 4 if it
// could not connect.
TEST_F(DaemonHttpApi, AnotherUsersProcessGetsNoReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group must change first, because after setuid the child no longer has the right to do
    // so. The child leaves with _exit, which skips the exit handlers and destructors inherited
    // from the test process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    test::HttpConnection c(*info.dashboard_port);
    if (!c.connected()) ::_exit(4);
    auto r = c.request("GET", "/v1/health",
                       {{"Host", host}, {"Authorization", "Bearer " + *info.api_token}});
    ::_exit(r.ok ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the other user's request was answered";
  // The same request from the test's own user still works, so the silence was not due to a stopped
  // daemon.
  EXPECT_EQ(api("GET", "/v1/health").status, 200);
}

}  // namespace
}  // namespace dorv::daemon
