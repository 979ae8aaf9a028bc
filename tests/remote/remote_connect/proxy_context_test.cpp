#include "remote/remote_connect/proxy_context.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::remote_connect {
namespace {

const std::string kToken = "hc_" + std::string(17, 'a');

TEST(RemoteProxyContext, BearerAndModelChecks) {
  auto v = [](std::string token, std::string model) {
    auto r = transport::validate_proxy_context("https://svc.test", token, model);
    return r ? "ok:" + r->model : r.error().message();
  };
  EXPECT_EQ(v(kToken, " openrouter/auto "), "ok:openrouter/auto");
  EXPECT_EQ(transport::validate_proxy_context("svc.test", kToken, "m")->origin,
            "https://svc.test/");
  for (std::string bad : {"hc_" + std::string(16, 'a'), "hc_" + std::string(254, 'a'),
                          "HC_" + std::string(17, 'a'), kToken + ".", kToken + "+", kToken + "="})
    EXPECT_EQ(v(bad, "m"), "invalid remote session bearer") << bad;
  EXPECT_EQ(v("hc_" + std::string(253, 'a'), "m"), "ok:m");
  for (std::string bad :
       {std::string("m\n"), std::string("a\tb"), std::string("   "), std::string(),
        std::string(257, 'm'), " " + std::string(255, 'm') + " ", std::string("m\xc2\x85")})
    EXPECT_EQ(v(kToken, bad), "invalid remote proxy model") << bad;
  auto origin = transport::validate_proxy_context("http://example.test", kToken, "m");
  EXPECT_EQ(origin.error().message(),
            "remote host must be an HTTPS origin (HTTP is allowed on loopback)");
}

TEST(RemoteProxyContext, LoadedFromTheEnvironment) {
  test::ScopedEnv o("DORV_REMOTE_PROXY_ORIGIN", std::nullopt);
  test::ScopedEnv t("DORV_REMOTE_PROXY_TOKEN", std::nullopt);
  test::ScopedEnv m("DORV_REMOTE_PROXY_MODEL", std::nullopt);
  test::ScopedEnv b("DORV_REMOTE_PROXY_BRIDGE", "http://127.0.0.1:4000");
  {
    auto r = load_remote_proxy_context();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "a bridge alone is no context";
  }
  const std::string incomplete =
      "incomplete remote proxy context; refusing local credential fallback";
  {
    test::ScopedEnv t2("DORV_REMOTE_PROXY_TOKEN", kToken);
    EXPECT_EQ(load_remote_proxy_context().error().message(), incomplete);
  }
  {
    test::ScopedEnv o2("DORV_REMOTE_PROXY_ORIGIN", "https://svc.test");
    test::ScopedEnv m2("DORV_REMOTE_PROXY_MODEL", "m");
    EXPECT_EQ(load_remote_proxy_context().error().message(), incomplete);
    test::ScopedEnv t2("DORV_REMOTE_PROXY_TOKEN", "");
    EXPECT_EQ(load_remote_proxy_context().error().message(), "invalid remote session bearer")
        << "an empty value is present, then checked";
  }
  test::ScopedEnv o2("DORV_REMOTE_PROXY_ORIGIN", "https://svc.test");
  test::ScopedEnv m2("DORV_REMOTE_PROXY_MODEL", "m");
  test::ScopedEnv t2("DORV_REMOTE_PROXY_TOKEN", kToken);
  auto r = load_remote_proxy_context();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->bridge, "http://127.0.0.1:4000/");
  test::ScopedEnv b2("DORV_REMOTE_PROXY_BRIDGE", "http://localhost:4000");
  EXPECT_EQ(load_remote_proxy_context().error().message(),
            "remote model bridge must be a loopback HTTP origin");
}

TEST(RemoteProxyContext, BridgeOrigins) {
  RemoteProxyContext c;
  const std::string msg = "remote model bridge must be a loopback HTTP origin";
  for (auto bad : {"http://127.0.0.1:80", "http://127.0.0.1", "http://localhost:9",
                   "https://127.0.0.1:9", "127.0.0.1:9"})
    EXPECT_EQ(set_remote_proxy_bridge(c, bad).error().message(), msg) << bad;
  EXPECT_EQ(set_remote_proxy_bridge(c, "http://127.0.0.1:9/x").error().message(),
            "remote host must be an HTTPS origin (HTTP is allowed on loopback)");
  ASSERT_TRUE(set_remote_proxy_bridge(c, "http://127.0.0.1:9"));
  EXPECT_EQ(c.bridge, "http://127.0.0.1:9/");
}

TEST(RemoteProxyContext, AgentEnvironmentIsIsolatedAndPointsAtTheProxy) {
  test::TempDir root("remote-agent");
  ASSERT_TRUE(prepare_remote_agent_config(root.path()));
  test::write_file(root.path() / "claude" / ".claude.json", "{\"old\":1}");
  ASSERT_TRUE(prepare_remote_agent_config(root.path()));
  EXPECT_EQ(test::slurp(root.path() / "claude" / ".claude.json"),
            R"({"hasCompletedOnboarding":true})");

  RemoteProxyContext c{"https://svc.test/", kToken, "unknown-model-x", std::nullopt};
  ASSERT_TRUE(set_remote_proxy_bridge(c, "http://127.0.0.1:4123"));
  EnvList inherited = {{"PATH", "/usr/bin"},
                       {"ANTHROPIC_BASE_URL", "https://mine.test"},
                       {"CLAUDE_CONFIG_DIR", "/home/me/.claude"},
                       {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "1234"},
                       {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "99"}};
  auto env = remote_agent_environment(c, inherited, root.path());
  std::map<std::string, std::string> m(env.begin(), env.end());
  EXPECT_TRUE(std::is_sorted(env.begin(), env.end()));
  EXPECT_EQ(m["PATH"], "/usr/bin");
  EXPECT_EQ(m["ANTHROPIC_BASE_URL"], "http://127.0.0.1:4123/api/proxy");
  EXPECT_EQ(m["OPENAI_BASE_URL"], "http://127.0.0.1:4123/api/proxy/v1");
  EXPECT_EQ(m["DORV_REMOTE_PROXY_ORIGIN"], "https://svc.test/");
  EXPECT_EQ(m["DORV_REMOTE_PROXY_BRIDGE"], "http://127.0.0.1:4123/");
  EXPECT_EQ(m["ANTHROPIC_AUTH_TOKEN"], kToken);
  EXPECT_EQ(m["CLAUDE_CONFIG_DIR"], (root.path() / "claude").string());
  EXPECT_EQ(m["CODEX_HOME"], (root.path() / "codex").string());
  EXPECT_EQ(m["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "1234");
  EXPECT_FALSE(m.contains("CLAUDE_CODE_AUTO_COMPACT_WINDOW"))
      << "the local set-up's tuning stays local; no catalog entry sets one";
  EXPECT_EQ(m["TERM"], "xterm-256color");
  EXPECT_EQ(m["CLAUDE_CODE_USE_BEDROCK"], "0");

  // The launched process finds the same directories from its CLAUDE_CONFIG_DIR.
  test::ScopedEnv dir("CLAUDE_CONFIG_DIR", (root.path() / "claude").string());
  auto again = isolated_agent_environment(c, inherited);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, env);
  test::ScopedEnv none("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(isolated_agent_environment(c, inherited).error().message(),
            "remote session has no isolated credential configuration");
}

// What a spawned agent actually holds: read back from the kernel's copy of its environment.
TEST(RemoteProxyContext, NoProviderKeyOfTheUserReachesTheSpawnedAgent) {
  test::TempDir root("remote-agent");
  RemoteProxyContext c{"https://svc.test/", kToken, "m", std::nullopt};
  EnvList inherited = {{"PATH", "/usr/bin:/bin"},
                       {"ANTHROPIC_API_KEY", "sk-user-anthropic"},
                       {"OPENROUTER_API_KEY", "sk-user-openrouter"},
                       {"DEEPSEEK_API_KEY", "sk-user-deepseek"},
                       {"GH_TOKEN", "ghp_user"},
                       {"GITHUB_TOKEN", "ghp_user2"},
                       {"AWS_SECRET_ACCESS_KEY", "aws-user"},
                       {"HOME", "/home/me"}};
  auto env = remote_agent_environment(c, inherited, root.path());
  std::vector<std::string> lines;
  for (auto& [k, v] : env) lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& l : lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    char sleep_path[] = "/bin/sleep";
    char secs[] = "30";
    char* argv[] = {sleep_path, secs, nullptr};
    ::execve(sleep_path, argv, envp.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string environ;
  // Until the exec: the forked copy still holds this test's environment.
  for (int i = 0; i < 3000 && environ.find("ANTHROPIC_AUTH_TOKEN=") == std::string::npos; ++i) {
    environ = test::slurp("/proc/" + std::to_string(pid) + "/environ");
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_NE(environ.find("TERM=xterm-256color"), std::string::npos) << "the agent's environment";
  for (auto secret : {"sk-user-anthropic", "sk-user-openrouter", "sk-user-deepseek", "ghp_user",
                      "aws-user", "ANTHROPIC_API_KEY", "GH_TOKEN="})
    EXPECT_EQ(environ.find(secret), std::string::npos) << secret;
  EXPECT_NE(environ.find("ANTHROPIC_AUTH_TOKEN=" + kToken), std::string::npos);
  EXPECT_NE(environ.find(std::string("PATH=/usr/bin:/bin") + '\0'), std::string::npos);
}

}  // namespace
}  // namespace dorv::remote_connect
