// The real Claude Code, launched by dorv, starts a sub-agent through its scripted upstream: the
// SubagentStart hook puts the sub-agent on the daemon's board under its parent, and SubagentStop
// releases its lease.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/state_files/daemon_info.hpp"
#include "test_support/fake_messages.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(RealClaudeSubagent, TheSubAgentIsOnTheBoardUnderItsParentAndReleased) {
  const fs::path claude = dorv::test::real_claude_path();
  if (!fs::exists(claude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  dorv::test::TempDir dir;
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work",
                 state = dir.path() / "state";
  for (const auto& d : {home, bin, work}) fs::create_directories(d);
  fs::create_symlink(claude, bin / "claude");
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);

  dorv::test::FakeMessagesUpstream upstream(
      dir.path(), R"([{"tool":"@subagent","input":{"description":"Look around",
                     "prompt":"Say hi.","subagent_type":"general-purpose"}},
                     {"text":"Hi from the sub-agent."},{"text":"Delegated."}])");
  ASSERT_TRUE(upstream.ready());
  // Test mode: the daemon the launch starts ends by itself once idle, however the test is run.
  const std::string cmd = "cd " + work.string() +
                          " && env DORV_DAEMON_TEST_MODE=1 HOME=" + home.string() +
                          " DORV_DAEMON_STATE_DIR=" + state.string() + " PATH=" + bin.string() +
                          ":/usr/bin:/bin ANTHROPIC_BASE_URL=" + upstream.base_url() +
                          " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 IS_SANDBOX=1 "
                          "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 timeout 180 " +
                          DORV_EXE + " -p 'delegate' </dev/null 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(WEXITSTATUS(::pclose(p)), 0) << out.substr(0, 2000);
  ASSERT_NE(upstream.requests().find("Hi from the sub-agent."), std::string::npos)
      << "the sub-agent's answer never went back to the parent";

  auto info = dorv::daemon::state_files::read_daemon_info_file(state / "daemon.json");
  ASSERT_TRUE(info && info->dashboard_port && info->api_token);
  dorv::test::HttpConnection c(*info->dashboard_port);
  auto listed = c.request("GET", "/v1/board/agents?state=all",
                          {{"Host", "127.0.0.1:" + std::to_string(*info->dashboard_port)},
                           {"Authorization", "Bearer " + *info->api_token}},
                          "");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json agents = Json::parse(listed.body)["agents"];
  const Json* sub = nullptr;
  for (const auto& a : agents)
    if (a.value("parent", "") != "") sub = &a;
  ASSERT_TRUE(sub) << listed.body;
  bool parent_listed = false;
  for (const auto& a : agents) parent_listed = parent_listed || a["id"] == (*sub)["parent"];
  EXPECT_TRUE(parent_listed) << listed.body;
  EXPECT_EQ((*sub)["state"], "idle") << listed.body;  // SubagentStop released it
  EXPECT_GT((*sub)["last_active_ms"].get<std::uint64_t>(), 0u) << listed.body;
}
