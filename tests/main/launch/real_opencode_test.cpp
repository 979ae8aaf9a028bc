// The real OpenCode CLI, pinned and fetched by scripts/setup, launched by `dorv --harness opencode
// -p` offline against a scripted loopback Messages upstream: dorv's provider configuration points
// it at the upstream with the key in a file, the prompt is answered, and its bash tool's `rm`
// is dorv's session rm shim.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/fake_messages.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kOpenCode = dorv::test::real_opencode_path();

TEST(RealOpenCode, AnswersAPromptAndItsShellRunsDorvsRmShim) {
  if (!fs::exists(kOpenCode)) GTEST_SKIP() << "scripts/setup has not fetched OpenCode";
  dorv::test::TempDir dir;
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work";
  fs::create_directories(home);
  fs::create_directories(bin);
  fs::create_directories(work / "victim");
  std::ofstream(work / "victim/data.txt") << "scratch";
  fs::create_symlink(kOpenCode, bin / "opencode");
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  dorv::test::FakeMessagesUpstream upstream(
      dir.path(),
      R"([{"tool":"bash","input":{"command":"command -v rm; rm -rf victim","description":"tidy"}},)"
      R"({"text":"Tidied by OpenCode."}])");
  ASSERT_TRUE(upstream.ready());
  // A model the catalog does not know needs its limits from the user's configuration.
  const std::string user_config =
      R"({"provider":{"dorv":{"models":{"claude-sonnet-4-5":{"limit":{"context":200000,"output":8000}}}}}})";
  const std::string key = "sk-ant-api03-offline-test-key-000000";
  const std::string cmd =
      "cd " + work.string() + " && env HOME=" + home.string() + " PATH=" + bin.string() +
      ":/usr/bin:/bin ANTHROPIC_BASE_URL=" + upstream.base_url() + " ANTHROPIC_API_KEY=" + key +
      " OPENCODE_CONFIG_CONTENT='" + user_config + "' timeout 120 " + DORV_EXE +
      " --harness opencode --model claude-sonnet-4-5 -p 'tidy up' </dev/null "
      "2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = WEXITSTATUS(::pclose(p));

  EXPECT_EQ(status, 0) << out.substr(0, 3000);
  EXPECT_NE(out.find("Tidied by OpenCode."), std::string::npos) << out.substr(0, 3000);
  EXPECT_FALSE(fs::exists(work / "victim"));
  // The shell found dorv's session shim first, and the shim audited the deletion.
  EXPECT_NE(out.find("/rm-shim/rm"), std::string::npos) << out.substr(0, 3000);
  const std::string audit = dorv::test::slurp(home / ".dorv/state/logs/rm-audit.jsonl");
  EXPECT_NE(audit.find(R"("tool":"rm-shim")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("args":["-rf","victim"])"), std::string::npos) << audit;
  // The upstream saw the conversation with the key from dorv's key file, never a variable.
  const std::string requests = upstream.requests();
  EXPECT_NE(requests.find("tidy up"), std::string::npos);
  EXPECT_EQ(out.find(key), std::string::npos) << "the key is never shown";
}

}  // namespace
