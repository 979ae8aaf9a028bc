// The real Claude Code, launched by dorv with a soul: the soul sentence and the session plugin's
// skill reach the model's request.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support/fake_messages.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const auto put = dorv::test::write_file;

}  // namespace

TEST(RealClaudeSoul, SoulSentenceAndPluginSkillReachTheModel) {
  const fs::path claude = dorv::test::real_claude_path();
  if (!fs::exists(claude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  dorv::test::TempDir dir;
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work",
                 soul = dir.path() / "soul";
  fs::create_directories(home);
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::create_symlink(claude, bin / "claude");
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  put(soul / "SOUL.md", "# Careful\nBe careful.\n");
  put(soul / "skills" / "deploy-check" / "SKILL.md",
      "---\nname: deploy-check\ndescription: Checks the release gate before any deploy\n---\n"
      "Run the gate.\n");
  // Test mode: the daemon the launch starts ends by itself once idle, however the test is run.
  const std::string env = "env DORV_DAEMON_TEST_MODE=1 HOME=" + home.string() +
                          " PATH=" + bin.string() + ":/usr/bin:/bin ";
  ASSERT_EQ(std::system((env + DORV_EXE + " set-soul " + soul.string() + " >/dev/null").c_str()),
            0);

  dorv::test::FakeMessagesUpstream upstream(dir.path(), R"([{"text":"Noted."}])");
  ASSERT_TRUE(upstream.ready());
  const std::string cmd = "cd " + work.string() + " && " + env +
                          "ANTHROPIC_BASE_URL=" + upstream.base_url() +
                          " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 IS_SANDBOX=1 "
                          "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 timeout 120 " +
                          DORV_EXE + " -p 'hello' </dev/null 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("[dorv] soul active: soul -> " + (soul / "SOUL.md").string()),
            std::string::npos)
      << out.substr(0, 2000);
  const auto requests = upstream.requests();
  EXPECT_NE(requests.find("Active soul: read " + (soul / "SOUL.md").string()), std::string::npos);
  EXPECT_NE(requests.find("deploy-check"), std::string::npos);
  EXPECT_NE(requests.find("Checks the release gate before any deploy"), std::string::npos);
}
