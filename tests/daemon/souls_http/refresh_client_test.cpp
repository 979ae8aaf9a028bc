/*
 * Runs the refresh client against a loopback server in three stages, with no discovery file, one
 * without an HTTP port and a full one, and checks that only the last sends a request.
 */
#include <gtest/gtest.h>

#include "daemon/souls_http/routes.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "test_support/temp_dir.hpp"
#include "vantor_api/loopback_server.hpp"

namespace dorv::daemon::souls_http {
namespace {

TEST(SoulRefreshClient, OnePostToTheRunningDaemonOrNothing) {
  // The handler accepts whatever arrives, so a request sent too early would show in seen().
  vantor_test::LoopbackServer daemon([](const vantor_test::SeenRequest&) {
    return vantor_test::Reply{202, {{"Content-Type", "application/json"}}, "{}"};
  });
  test::TempDir state;
  test::ScopedEnv dir("DORV_DAEMON_STATE_DIR", state.path().string());
  request_daemon_soul_refresh("/work/x");  // no discovery file: nothing is sent
  state_files::DaemonInfo info;
  info.pid = 1;
  info.port = 1;
  ASSERT_TRUE(
      state_files::write_daemon_info_file(state_files::daemon_info_path(state.path()), info));
  request_daemon_soul_refresh("/work/x");  // no HTTP port: nothing is sent
  EXPECT_TRUE(daemon.seen().empty());
  // The request has to go to dashboard_port: port is still 1, so a client using that field would
  // not reach this server.
  info.dashboard_port = static_cast<std::uint16_t>(daemon.port());
  info.api_token = "tok";
  ASSERT_TRUE(
      state_files::write_daemon_info_file(state_files::daemon_info_path(state.path()), info));
  request_daemon_soul_refresh("/work/x");
  auto seen = daemon.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/souls/refresh");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].body, R"({"cwd":"/work/x"})");
}

}  // namespace
}  // namespace dorv::daemon::souls_http
