#include "tools/tool_run/telemetry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "test_support/temp_dir.hpp"

using namespace dorv::tool_run;

TEST(Telemetry, BodyAndEnvironment) {
  TelemetryIngest t{42, 1700, "make test", "/w", {{"DORV_A", "1"}}};
  EXPECT_EQ(
      telemetry_json(t),
      R"({"parent_pid":42,"time_ms":1700,"cmd":"make test","cwd":"/w","env":{"DORV_A":"1"}})");
  auto env = telemetry_environment(
      {{"DORV_B", "b"}, {"DORV_DAEMON_HTTP_TOKEN", "secret"}, {"PATH", "/bin"}, {"DORV_A", "a"}});
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"DORV_A", "a"}, {"DORV_B", "b"}}));
}

TEST(Telemetry, MissingServerIsSilentUnlessAsked) {
  dorv::test::ScopedEnv s("DORV_DAEMON_HTTP_SERVER", std::nullopt);
  EXPECT_EQ(post_telemetry_log("x", false), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(post_telemetry_log("x", true), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dorv log] $DORV_DAEMON_HTTP_SERVER is unset; cannot post telemetry\n");
}

TEST(Telemetry, PostsToTheLoopbackServerWithTheCookie) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);
  std::string request;
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[8192];
    while (request.find("\r\n\r\n") == std::string::npos ||
           request.find("}}") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const char* reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, reply, std::strlen(reply));
    ::close(c);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "//";
  dorv::test::ScopedEnv s("DORV_DAEMON_HTTP_SERVER", url);
  dorv::test::ScopedEnv t("DORV_DAEMON_HTTP_TOKEN", "tok123");
  dorv::test::ScopedEnv extra("DORV_SAMPLE", "v");
  EXPECT_EQ(post_telemetry_log("cargo build", true), 0);
  server.join();
  ::close(listener);
  EXPECT_EQ(request.rfind("POST /telemetry/log ", 0), 0u) << request;
  EXPECT_NE(request.find("dorv_dashboard_token=tok123"), std::string::npos);
  auto body = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["cmd"], "cargo build");
  EXPECT_EQ(body["env"]["DORV_SAMPLE"], "v");
  EXPECT_FALSE(body["env"].contains("DORV_DAEMON_HTTP_TOKEN"));
}
