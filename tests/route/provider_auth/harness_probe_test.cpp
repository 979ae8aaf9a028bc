#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "route/provider_auth/policy.hpp"
#include "test_support/temp_home.hpp"

namespace {

using namespace dorv::provider_auth;
using dorv::test::ScopedEnv;
using S = CredentialStatus;

// A home with a well-formed DeepSeek key and a PATH holding only the fake CLIs written into it.
struct ProbeHome {
  dorv::test::TempHome home;
  std::filesystem::path bin = home.path() / "bin";
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  ScopedEnv key{"DEEPSEEK_API_KEY", "sk-deepseek-test-0123456789"};
  ScopedEnv path{"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv a1{"ANTHROPIC_API_KEY", std::nullopt}, a2{"ANTHROPIC_AUTH_TOKEN", std::nullopt},
      a3{"CLAUDE_CODE_USE_BEDROCK", std::nullopt}, a4{"CLAUDE_CODE_USE_VERTEX", std::nullopt},
      a5{"CLAUDE_CODE_USE_FOUNDRY", std::nullopt}, o1{"OPENAI_API_KEY", std::nullopt},
      o2{"CODEX_ACCESS_TOKEN", std::nullopt};
  ProbeHome() { std::filesystem::create_directories(bin); }
  void cli(const std::string& name, const std::string& body) {
    const auto p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
};

}  // namespace

TEST(HarnessCredentialProbe, InstalledClisAreAskedForTheirLogin) {
  struct Case {
    std::string claude, codex;  // script bodies; empty: not installed
    S want_claude, want_codex;
  };
  const std::vector<Case> cases = {
      {"", "", S::None, S::None},
      {R"(test "$1 $2 $3" = "auth status --json" && echo '{"loggedIn":true}')",
       R"(test "$1 $2" = "login status" && echo "Logged in using ChatGPT")", S::Present,
       S::Present},
      {R"(echo '{"loggedIn":false}')", R"(echo "Not logged in"; exit 1)", S::None, S::None},
      {R"(echo '{"loggedIn":"yes"}')", R"(echo "token expired"; exit 1)", S::Unknown, S::Unknown},
      {R"(echo '{"loggedIn":true}'; exit 3)", R"(echo "Not logged in" >&2; exit 1)", S::Unknown,
       S::Unknown},
      {"echo not json", "", S::Unknown, S::None},
  };
  for (const auto& c : cases) {
    ProbeHome h;
    if (!c.claude.empty()) h.cli("claude", c.claude);
    if (!c.codex.empty()) h.cli("codex", c.codex);
    const auto scan = detect_harness_credentials();
    EXPECT_EQ(scan.deepseek, S::Present);
    EXPECT_EQ(scan.claude, c.want_claude) << c.claude;
    EXPECT_EQ(scan.codex, c.want_codex) << c.codex;
  }
}

TEST(HarnessCredentialProbe, AHangingOrFloodingProbeIsCutOffAndUnknown) {
  ProbeHome h;
  h.cli("claude", "exec sleep 30");
  h.cli("codex",
        "yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx | head -c 100000; exit 0");
  const auto start = std::chrono::steady_clock::now();
  const auto scan = detect_harness_credentials();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(scan.claude, S::Unknown);
  EXPECT_EQ(scan.codex, S::Unknown);
  EXPECT_FALSE(run_probe_command({(h.bin / "missing").string()}));
}

TEST(HarnessCredentialProbe, NoDeepSeekKeyStartsNoProbe) {
  ProbeHome h;
  ScopedEnv none{"DEEPSEEK_API_KEY", std::nullopt};
  h.cli("claude", "touch \"$HOME/probed\"; echo '{\"loggedIn\":true}'");
  const auto scan = detect_harness_credentials();
  EXPECT_EQ(scan.deepseek, S::None);
  EXPECT_EQ(scan.claude, S::Unknown);
  EXPECT_FALSE(std::filesystem::exists(h.home.path() / "probed"));
}
