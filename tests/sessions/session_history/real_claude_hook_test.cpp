// The history hooks as the real Claude Code (pinned, fetched by scripts/setup) runs them offline
// against the scripted loopback upstream: its SessionStart, SessionEnd events reach `dorv
// session-hook`, the session lands in the directory's history from the agent's own transcript,
// and the recovery text the hook answers with reaches the model.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>


#include "sessions/session_history/hook.hpp"
#include "sessions/session_history/recovery.hpp"
#include "test_support/fake_messages.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace sh = dorv::session_history;

TEST(RealClaudeHistoryHooks, RecordTheSessionAndHandTheRecoveryTextToTheModel) {
  const fs::path claude = dorv::test::real_claude_path();
  if (!fs::exists(claude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  dorv::test::TempDir dir;
  const fs::path home = dir.path() / "home", work = dir.path() / "work",
                 state = dir.path() / "state";
  fs::create_directories(home);
  fs::create_directories(work);
  const fs::path recovery = sh::history_dir(state) / "recovery" / "r.json";
  fs::create_directories(recovery.parent_path());
  std::ofstream(recovery) << sh::recover::encode_recovery_file(
      {"RECOVERED-CONTEXT-MARKER earlier work", {"old-session", std::nullopt, 4}});
  auto block = sh::hook::build_history_hooks(DORV_EXE, state, "claude", recovery);
  ASSERT_TRUE(block);
  std::ofstream(dir.path() / "settings.json") << block->dump();
  dorv::test::FakeMessagesUpstream upstream(dir.path(), R"([{"text":"Answer one."}])");
  ASSERT_TRUE(upstream.ready());
  const std::string cmd = "cd " + work.string() + " && env HOME=" + home.string() +
                          " PATH=/usr/bin:/bin ANTHROPIC_BASE_URL=" + upstream.base_url() +
                          " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 IS_SANDBOX=1 "
                          "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 timeout 120 " +
                          claude.string() + " -p 'first question' --settings " +
                          (dir.path() / "settings.json").string() +
                          " --dangerously-skip-permissions </dev/null 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0) << out;
  EXPECT_NE(out.find("Answer one."), std::string::npos) << out;
  EXPECT_NE(upstream.requests().find("RECOVERED-CONTEXT-MARKER"), std::string::npos)
      << "the SessionStart answer reached the model";
  EXPECT_FALSE(fs::exists(recovery));

  const auto index = sh::load_cwd_index(state, sh::normalize_cwd_key(work));
  ASSERT_EQ(index.sessions.size(), 1u);
  const auto& e = index.sessions[0];
  EXPECT_EQ(e.title, std::optional<std::string>("first question"));
  EXPECT_EQ(e.route, sh::Route(dorv::launch_plan::RouteClaude{}));
  EXPECT_FALSE(e.route_inferred);
  ASSERT_TRUE(e.lineage);
  EXPECT_EQ(e.lineage->recovered_from, "old-session");
  EXPECT_TRUE(fs::exists(e.transcript_path)) << e.transcript_path;
  EXPECT_TRUE(e.model.has_value());
}
