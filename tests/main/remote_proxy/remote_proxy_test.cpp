#include <gtest/gtest.h>

#include "main/main/remote_proxy.hpp"
#include "remote/remote_connect/proxy_context.hpp"
#include "test_support/temp_dir.hpp"

using dorv::test::ScopedEnv;

TEST(RemoteProxyVariables, Scrubbed) {
  for (const char* n : {"anthropic_base_url", "OPENAI_API_BASE", "X_AUTH_TOKEN", "DEEPSEEK_API_KEY",
                        "CODEX_HOME", "DORV_REMOTE_PROXY_TOKEN", "GITHUB_TOKEN", "gh_token",
                        "AWS_SECRET_ACCESS_KEY", "DB_PASSWORD", "CLIENT_SECRET"})
    EXPECT_TRUE(dorv::remote_connect::is_scrubbed_variable(n)) << n;
  for (const char* n : {"PATH", "CLAUDE_CODE_MAX_CONTEXT_TOKENS", "DORV_SESSION_ID",
                        "X_API_KEY_FILE", "HOME", "SECRETS_DIR"})
    EXPECT_FALSE(dorv::remote_connect::is_scrubbed_variable(n)) << n;
}

TEST(RemoteProxyLaunch, CheckAndPin) {
  dorv::args::Args plain;
  {
    ScopedEnv o("DORV_REMOTE_PROXY_ORIGIN", std::nullopt),
        t("DORV_REMOTE_PROXY_TOKEN", std::nullopt), m("DORV_REMOTE_PROXY_MODEL", std::nullopt),
        b("DORV_REMOTE_PROXY_BRIDGE", std::nullopt);
    EXPECT_FALSE(dorv::main::check_remote_proxy_launch(plain));
    EXPECT_FALSE(plain.no_daemon) << "without a proxy nothing changes";
  }
  ScopedEnv o("DORV_REMOTE_PROXY_ORIGIN", "https://proxy.example"),
      t("DORV_REMOTE_PROXY_TOKEN", "hc_abcdefghijklmnopq");
  {
    ScopedEnv m("DORV_REMOTE_PROXY_MODEL", std::nullopt);
    dorv::args::Args a;
    EXPECT_EQ(dorv::main::check_remote_proxy_launch(a),
              "incomplete remote proxy context; refusing local credential fallback");
  }
  ScopedEnv m("DORV_REMOTE_PROXY_MODEL", "opus");
  dorv::args::Args a;
  a.provider = "claude";
  EXPECT_FALSE(dorv::main::check_remote_proxy_launch(a));
  EXPECT_EQ(a.harness, "claude");
  EXPECT_TRUE(a.no_daemon);
  EXPECT_EQ(a.model, "opus");
  ASSERT_EQ(a.backend_args.size(), 2u);
  EXPECT_EQ(a.backend_args[0], "--setting-sources");
  EXPECT_EQ(a.backend_args[1], "");

  const std::string refused =
      "remote sessions require the foreground Claude harness using the session proxy";
  dorv::args::Args other;
  other.provider = "openrouter";
  EXPECT_EQ(dorv::main::check_remote_proxy_launch(other), refused);
  dorv::args::Args settings;
  settings.backend_args = {"--settings=my.json"};
  EXPECT_EQ(dorv::main::check_remote_proxy_launch(settings), refused);
  dorv::args::Args lookalike;
  lookalike.backend_args = {"--settingsfoo"};
  EXPECT_FALSE(dorv::main::check_remote_proxy_launch(lookalike));
  dorv::args::Args detached;
  detached.detach = true;
  EXPECT_EQ(dorv::main::check_remote_proxy_launch(detached), refused);
}

TEST(RemoteProxyLaunch, RefusalEndsTheLaunchWithExit2) {
  const std::string cmd =
      std::string("env -u DORV_REMOTE_PROXY_TOKEN DORV_REMOTE_PROXY_ORIGIN=https://p ") + DORV_EXE +
      " 2>&1 >/dev/null </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string err;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) err.append(buf, n);
  const int st = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_EQ(err, "remote: incomplete remote proxy context; refusing local credential fallback\n");
}
