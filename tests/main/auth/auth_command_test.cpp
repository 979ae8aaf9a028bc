// `dorv auth`, `dorv deepseek-auth` and the launch key check through the built program: the
// masked prompt on a real pseudo-terminal, a scripted loopback provider, the owner-only file road
// (no session bus), and no key in any output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "sessions/auth/codex_login.hpp"
#include "settings_support/pty_child.hpp"
#include "test_support/run_dorv.hpp"
#include "vantor_api/loopback_server.hpp"

namespace fs = std::filesystem;
using vantor_test::LoopbackServer;
using vantor_test::Reply;
using vantor_test::SeenRequest;

namespace {

const std::string kKey = "sk-deepseek-0123456789abcdef";

struct Auth {
  dorv::test::HookRunner dorv;
  fs::path bin = dorv.home() / "bin";
  std::string base = "http://127.0.0.1:1";

  Auth() {
    fs::create_directories(bin);
    dorv.set_env("PATH", bin.string() + ":/usr/bin:/bin");
    dorv.set_env("DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json");
    dorv.set_env("DORV_SERVER_SETTINGS", "0");
  }
  std::map<std::string, std::string> env() const {
    return {{"DORV_DEEPSEEK_API_BASE", base},
            {"DORV_KIMI_API_BASE", base},
            {"DORV_OPENROUTER_API_BASE", base}};
  }
  dorv::test::HookOutcome run(const std::vector<std::string>& args,
                              std::map<std::string, std::string> extra = {}) {
    for (const auto& [k, v] : env()) extra.emplace(k, v);
    return dorv.run(args, "", extra);
  }
  fs::path file(const char* service) const {
    return dorv.home() / ".dorv/credentials" / (std::string(service) + "--api_key_v1.secret");
  }
  // The program on a pseudo-terminal (all three standard streams), with `keys` typed.
  dorv::test::PtyRun typed(const std::vector<std::string>& args,
                           const std::vector<std::string>& keys,
                           const std::map<std::string, std::string>& extra = {},
                           const std::string& ready = {}) {
    std::map<std::string, std::string> all = {
        {"HOME", dorv.home().string()},
        {"PATH", bin.string() + ":/usr/bin:/bin"},
        {"TERM", "xterm"},
        {"DORV_DAEMON_TEST_MODE", "1"},
        {"DORV_SERVER_SETTINGS", "0"},
        {"DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json"},
        {"DORV_DAEMON_STATE_DIR", (dorv.home() / "state").string()}};
    for (const auto& [k, v] : env()) all[k] = v;
    for (const auto& [k, v] : extra) all[k] = v;
    return dorv::test::run_in_pty(
        [&](int slave) {
          for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
          std::vector<std::string> argv_s = {DORV_EXE};
          argv_s.insert(argv_s.end(), args.begin(), args.end());
          std::vector<char*> argv;
          for (auto& s : argv_s) argv.push_back(s.data());
          argv.push_back(nullptr);
          std::vector<std::string> env_s;
          for (const auto& [k, v] : all) env_s.push_back(k + "=" + v);
          std::vector<char*> envp;
          for (auto& s : env_s) envp.push_back(s.data());
          envp.push_back(nullptr);
          ::execve(DORV_EXE, argv.data(), envp.data());
          return 127;
        },
        // A loaded machine can take many seconds between a key and the child's exit.
        keys, std::chrono::seconds(30), ready);
  }
};

}  // namespace

TEST(AuthCommand, StatusRowsAndTheRefusedClaudeActions) {
  Auth a;
  auto usage = a.run({"auth"});
  EXPECT_EQ(usage.code, 0);
  EXPECT_EQ(usage.out,
            "Usage: dorv auth <login|status|logout> <provider>\nProviders: codex, deepseek, kimi, "
            "openrouter (Claude authentication is externally managed)\n");

  auto all = a.run({"auth", "status"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out,
            "claude    claude_code        externally_managed\n"
            "codex     dorv_chatgpt_subscription_or_openai_api_key login_required\n"
            "deepseek  native_vault       login_required\n"
            "kimi      native_vault       login_required\n"
            "openrouter native_vault       login_required\n");

  auto kimi = a.run({"auth", "status", "kimi", "--json"});
  EXPECT_EQ(kimi.code, 1);
  EXPECT_EQ(
      kimi.out,
      R"({"providers":[{"provider":"kimi","source":"native_vault","status":"login_required","configured":false}]})"
      "\n");
  auto env = a.run({"auth", "status", "kimi", "--json"}, {{"KIMI_API_KEY", "anything"}});
  EXPECT_EQ(env.code, 0);
  EXPECT_NE(env.out.find(R"("source":"env","status":"configured","configured":true)"),
            std::string::npos)
      << env.out;
  EXPECT_EQ(a.run({"auth", "status", "codex"}, {{"OPENAI_API_KEY", "  "}}).code, 1);
  EXPECT_EQ(a.run({"auth", "status", "codex"}, {{"OPENAI_API_KEY", "x"}}).code, 0);
  EXPECT_EQ(a.run({"auth", "status", "claude"}).code, 0);

  for (const char* action : {"login", "logout"}) {
    auto r = a.run({"auth", action, "claude"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("Claude authentication is managed by Claude Code; dorv "
                                     "cannot ") +
                         action + " Claude credentials"),
              std::string::npos)
        << r.err;
  }

  auto legacy = a.run({"deepseek-auth", "status", "--json"});
  EXPECT_EQ(legacy.code, 1);
  EXPECT_NE(legacy.err.find("deprecated: use `dorv auth status deepseek --json`"),
            std::string::npos)
      << legacy.err;
  EXPECT_EQ(legacy.out, "{\"source\":\"native_vault\",\"configured\":false}\n");
  auto text = a.run({"auth", "status", "deepseek"});
  EXPECT_EQ(text.code, 1);

  auto logout = a.run({"auth", "logout", "deepseek"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out,
            "DeepSeek API key removed from the native credential vault and fallback file\n");
}

TEST(AuthCommand, LoginThroughTheMaskedPromptThenStatusAsksTheProvider) {
  Auth a;
  int answer = 200;
  LoopbackServer server([&](const SeenRequest&) {
    return answer == 200 ? Reply{200, {}, "{}", {}}
                         : Reply{401, {}, R"({"error":{"message":"bad )" + kKey + R"("}})", {}};
  });
  a.base = server.base();

  // A malformed entry stores nothing.
  auto bad = a.typed({"auth", "login", "deepseek"}, {"sk-short\r"}, {}, "API key: ");
  EXPECT_EQ(bad.exit_code, 2) << bad.output;
  EXPECT_NE(bad.output.find("deepseek-auth: invalid API key; nothing was stored"),
            std::string::npos)
      << bad.output;
  EXPECT_FALSE(fs::exists(a.file("dorv_deepseek")));

  // Backspace takes a typed character back; every character shows as one "*".
  auto login = a.typed({"auth", "login", "deepseek"}, {kKey + "x", "\x7f", "\r"}, {},
                       "API key: ");
  EXPECT_EQ(login.exit_code, 0) << login.output;
  EXPECT_NE(login.output.find("DeepSeek API key: " + std::string(kKey.size() + 1, '*') + "\b \b"),
            std::string::npos)
      << login.output;
  EXPECT_NE(login.output.find("DeepSeek API key stored in the owner-only credential file "
                              "(~/.dorv/credentials)"),
            std::string::npos)
      << login.output;
  EXPECT_EQ(dorv::test::slurp(a.file("dorv_deepseek")), kKey);
  EXPECT_EQ(server.seen().size(), 0u);  // no online check at login

  auto row = a.run({"auth", "status", "deepseek"});
  EXPECT_EQ(row.code, 0) << row.err;
  EXPECT_EQ(row.out, "deepseek  file               configured\n");
  EXPECT_EQ(server.seen().size(), 0u);  // the status rows ask no provider

  auto ok = a.run({"deepseek-auth", "status"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "source: owner-only credential file (~/.dorv/credentials)\nstatus: configured\n");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].target, "/user/balance");

  answer = 401;
  auto rejected = a.run({"deepseek-auth", "status"});
  EXPECT_EQ(rejected.code, 2);
  EXPECT_NE(rejected.out.find("status: rejected\nstored key: 28 chars, sha256 "), std::string::npos)
      << rejected.out;

  auto logout = a.run({"auth", "logout", "deepseek", "--json"});
  EXPECT_EQ(logout.code, 0);
  EXPECT_EQ(logout.out, "{\"removed\":true}\n");
  EXPECT_FALSE(fs::exists(a.file("dorv_deepseek")));

  for (const std::string& out : {bad.output, login.output, ok.out, ok.err, rejected.out,
                                 rejected.err, logout.out, logout.err})
    EXPECT_EQ(out.find(kKey), std::string::npos) << out;
}

TEST(LaunchKeyCheck, TheOutcomesOfALaunchWithoutAStoredKey) {
  Auth a;
  int answer = 200;
  LoopbackServer server([&](const SeenRequest&) {
    return Reply{answer, {}, answer == 200 ? "{}" : "nope", {}};
  });
  a.base = server.base();
  {
    std::ofstream(a.bin / "claude") << "#!/bin/sh\n[ \"$1\" = \"--version\" ] && { echo "
                                       "\"2.1.300 (fake)\"; exit 0; }\nexit 5\n";
    fs::permissions(a.bin / "claude", fs::perms::owner_all);
  }
  const fs::path file = a.file("dorv_deepseek");

  // No terminal: nothing is asked.
  auto plain = a.run({"--deepseek"});
  EXPECT_EQ(plain.code, 2);
  EXPECT_NE(
      plain.err.find(
          "deepseek: DeepSeek credentials are not configured; run `dorv auth login deepseek`"),
      std::string::npos)
      << plain.err;

  struct Case {
    const char* name;
    int answer;
    std::vector<std::string> keys;
    std::string expected;
    bool stored;
  };
  const Case cases[] = {
      {"cancelled", 200, {"\x1b"}, "deepseek: DeepSeek credential entry was cancelled", false},
      {"malformed",
       200,
       {"sk-bad\r"},
       "deepseek: DeepSeek stored API key is malformed (6 chars",
       false},
      {"rejected",
       401,
       {kKey + "\r"},
       "deepseek: DeepSeek rejected this key (401 nope; stored key "
       "****cdef, 28 chars, sha256 ",
       false},
      {"accepted", 200, {kKey + "\r"}, "DeepSeek API key: ****************************", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    auto r = a.typed({"--deepseek"}, c.keys, {}, "API key: ");
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(kKey), std::string::npos) << r.output;
    EXPECT_EQ(fs::exists(file), c.stored);
    if (!c.stored) {
      EXPECT_EQ(r.exit_code, 2) << r.output;
    }
  }
  EXPECT_EQ(dorv::test::slurp(file), kKey);

  // The store cannot be used (a file where the credentials folder belongs): no prompt.
  fs::remove_all(file.parent_path());
  std::ofstream(file.parent_path()) << "not a folder";
  auto broken = a.typed({"--deepseek"}, {});
  EXPECT_EQ(broken.exit_code, 2) << broken.output;
  EXPECT_NE(broken.output.find("deepseek: no usable credential store for DeepSeek"),
            std::string::npos)
      << broken.output;
}

TEST(SecretVaultSink, StoresTheValueAsGivenForTheAuthStatusToSee) {
  Auth a;
  const std::string value = "  or-secret-value  ";
  auto r = a.dorv.run(
      {"secret", "--title", "t", "--label", "l", "--internal-vault-stdin", "--vault", "openrouter"},
      value);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(dorv::test::slurp(a.file("dorv_openrouter")), value);  // untrimmed
  auto status = a.run({"auth", "status", "openrouter", "--json"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find(R"("source":"file","status":"configured")"), std::string::npos)
      << status.out;

  const std::string pem = "-----BEGIN KEY-----\nabc\n-----END KEY-----\n";
  auto multi = a.dorv.run({"secret", "--title", "t", "--label", "l", "--internal-vault-stdin",
                           "--vault", "kimi", "--multiline"},
                          pem);
  EXPECT_EQ(multi.code, 0) << multi.err;
  EXPECT_EQ(dorv::test::slurp(a.file("dorv_kimi")), pem);

  // A line end in a single-line value, or nothing at all: refused, nothing stored.
  for (const std::string& bad : {std::string("line\n"), std::string()}) {
    auto refused = a.dorv.run(
        {"secret", "--title", "t", "--label", "l", "--internal-vault-stdin", "--vault", "deepseek"},
        bad);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(
        refused.err.find("The credential is empty, too large or invalid for this input mode."),
        std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(a.file("dorv_deepseek")));
  }
  for (const std::string& out : {r.out, r.err, status.out, multi.out, multi.err})
    EXPECT_EQ(out.find("or-secret-value"), std::string::npos);
}

TEST(CodexAuthCommand, StatusAndLogoutOfTheSubscriptionLogin) {
  Auth a;
  auto none = a.run({"codex-auth", "status", "--json"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("deprecated: use `dorv auth status codex --json`"), std::string::npos);
  EXPECT_EQ(none.out, "{\"source\":\"none\",\"logged_in\":false}\n");

  const fs::path file = a.dorv.home() / ".dorv/codex-auth.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"access_token":"secret-access","refresh_token":"secret-refresh",)"
                         R"("account_id":"acct"})";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto in = a.run({"codex-auth", "status"});
  EXPECT_EQ(in.code, 0);
  EXPECT_EQ(in.out, "source: dorv ChatGPT subscription\nstatus: logged in\n");  // no e-mail line
  auto json = a.run({"codex-auth", "status", "--json"});
  EXPECT_EQ(json.out,
            R"({"source":"dorv_chatgpt_subscription","logged_in":true,"account_id":"acct",)"
            R"("email":null,"expires_at_unix":null,"refresh_required":false})"
            "\n");
  auto row = a.run({"auth", "status", "codex"});
  EXPECT_EQ(row.code, 0);

  std::ofstream(file) << "{";
  auto corrupt = a.run({"codex-auth", "status"});
  EXPECT_EQ(corrupt.code, 2);
  EXPECT_NE(corrupt.err.find("codex-auth: dorv subscription credentials are corrupted; run `dorv "
                             "auth logout codex`"),
            std::string::npos);
  EXPECT_EQ(a.run({"auth", "status", "codex"}).code, 1);  // unreadable counts as absent

  auto login = a.run({"auth", "login", "codex"});
  EXPECT_EQ(login.code, 2);
  EXPECT_NE(login.err.find("codex-auth: subscription authentication is experimental; re-run with "
                           "--acknowledge-experimental"),
            std::string::npos);

  auto first = a.run({"auth", "logout", "codex"});
  EXPECT_EQ(first.out, "dorv subscription credentials removed\n");
  auto second = a.run({"auth", "logout", "codex", "--json"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "{\"removed\":false}\n");
  for (const auto* r : {&in, &json, &row, &corrupt})
    EXPECT_EQ((r->out + r->err).find("secret-"), std::string::npos);
}

namespace {

std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One raw request to the callback listener; the reply, or "" for none.
std::string send_raw(std::uint16_t port, const std::string& bytes) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "connect failed";
  }
  if (!bytes.empty()) vantor_test::send_all(s, bytes);
  std::string reply;
  if (!bytes.empty()) {
    char buf[1024];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  }
  ::close(s);
  return reply;
}

std::string param(const std::string& url, const std::string& key) {
  const auto at = url.find("&" + key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

}  // namespace

TEST(CodexBrowserLogin, PkceSignInThroughTheLoopbackCallback) {
  Auth a;
  std::string nonce;
  std::mutex mu;
  std::vector<std::string> token_bodies;
  LoopbackServer issuer([&](const SeenRequest& r) {
    std::lock_guard lk(mu);
    token_bodies.push_back(r.body);
    const std::string claims = R"({"email":"me@example.com","nonce":")" + nonce +
                               R"(","https://api.openai.com/auth":{"chatgpt_account_id":"acc-9"}})";
    const std::string id = "h." + dorv::auth::base64url(claims) + ".sig";
    return Reply{200,
                 {{"Content-Type", "application/json"}},
                 R"({"access_token":"ACCESS-TOKEN-SECRET","refresh_token":"REFRESH-TOKEN-SECRET",)"
                 R"("expires_in":3600,"id_token":")" +
                     id + "\"}",
                 {}};
  });
  const std::uint16_t port = free_port();
  const fs::path out = a.dorv.home() / "login.out", err = a.dorv.home() / "login.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    const std::string home = "HOME=" + a.dorv.home().string();
    const std::string iss = "DORV_CODEX_ISSUER=" + issuer.base();
    const std::string ports = "DORV_CODEX_LOGIN_PORTS=" + std::to_string(port) + ",1";
    const char* envp[] = {home.c_str(),         iss.c_str(),
                          ports.c_str(),        "DORV_CODEX_CLIENT_ID=app_test",
                          "PATH=/usr/bin:/bin", nullptr};
    ::execle(DORV_EXE, DORV_EXE, "auth", "login", "codex", "--acknowledge-experimental",
             "--no-browser", nullptr, envp);
    ::_exit(127);
  }
  std::string url;
  for (int i = 0; i < 200 && url.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string text = dorv::test::slurp(out);
    if (auto at = text.find("\nhttp");
        at != std::string::npos && text.find('\n', at + 1) != std::string::npos)
      url = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  }
  ASSERT_FALSE(url.empty()) << dorv::test::slurp(err);
  EXPECT_EQ(url.rfind(issuer.base() +
                          "/oauth/authorize?response_type=code&client_id=app_test&"
                          "redirect_uri=http%3A%2F%2Flocalhost%3A" +
                          std::to_string(port) + "%2Fauth%2Fcallback&scope=openid%20profile%20",
                      0),
            0u)
      << url;
  const std::string state = param(url, "state");
  {
    std::lock_guard lk(mu);
    nonce = param(url, "nonce");
  }
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(param(url, "code_challenge").size(), 43u);

  // A browser's preconnect sends nothing: the sign-in keeps waiting for the real callback.
  EXPECT_EQ(send_raw(port, ""), "");
  const std::string reply = send_raw(port, "GET /auth/callback?code=the%2Bcode&state=" + state +
                                               " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nSign-in "
            "complete. You may close this tab.");
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << dorv::test::slurp(err);
  const std::string stdout_text = dorv::test::slurp(out), stderr_text = dorv::test::slurp(err);
  EXPECT_NE(stdout_text.find("dorv ChatGPT subscription login complete\n"), std::string::npos);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(token_bodies.size(), 1u);
    EXPECT_EQ(
        token_bodies[0].rfind("grant_type=authorization_code&code=the%2Bcode&redirect_uri=", 0), 0u)
        << token_bodies[0];
  }
  const std::string stored = dorv::test::slurp(a.dorv.home() / ".dorv/codex-auth.json");
  EXPECT_NE(stored.find(R"("account_id":"acc-9","email":"me@example.com","expires_at_unix":)"),
            std::string::npos)
      << stored;
  for (const auto& text : {stdout_text, stderr_text})
    for (const char* secret : {"ACCESS-TOKEN-SECRET", "REFRESH-TOKEN-SECRET"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(CodexBrowserLogin, CallbackChecks) {
  using dorv::auth::parse_callback_target;
  struct Case {
    std::string target;
    std::string result;  // the code, or the error text
  };
  const Case cases[] = {
      {"/auth/callback?code=a+b%41%zz&state=S", "a bA%zz"},
      {"/favicon.ico", "OAuth callback used an unexpected path"},
      {"/auth/callback?error=x&state=T",
       "OAuth callback state did not match; sign-in was rejected"},
      {"/auth/callback?state=T&state=S&code=c",
       "OAuth callback state did not match; sign-in was rejected"},
      {"/auth/callback?state=S&error=access_denied", "ChatGPT denied the sign-in request"},
      {"/auth/callback?state=S&code=", "OAuth callback did not include an authorization code"},
  };
  for (const auto& c : cases) {
    auto r = parse_callback_target(c.target, "S");
    EXPECT_EQ(r ? *r : r.error().text, c.result) << c.target;
  }
  EXPECT_EQ(dorv::auth::request_target("GET /x HTTP/1.1"), std::optional<std::string>("/x"));
  EXPECT_FALSE(dorv::auth::request_target("GET"));
}

TEST(VaultToolEntries, PassTheWordToPaskAndItsExitCodeBack) {
  Auth a;
  std::ofstream(a.bin / "pask") << "#!/bin/sh\necho \"$*\" > \"$HOME/pask.args\"\nexit 7\n";
  fs::permissions(a.bin / "pask", fs::perms::owner_all);
  auto mcp = a.run({"secrets-mcp"});
  EXPECT_EQ(mcp.code, 7) << mcp.err;
  EXPECT_EQ(dorv::test::slurp(a.dorv.home() / "pask.args"), "mcp\n");
  auto off = a.run({"secrets-daemon"}, {{"DORV_TEST_NO_SECRET_UI", "1"}});
  EXPECT_EQ(off.code, 1);
  EXPECT_EQ(off.err, "pask is required: install kavrin/pask and put pask on PATH\n");
  EXPECT_EQ(dorv::test::slurp(a.dorv.home() / "pask.args"), "mcp\n");  // not started
}

TEST(CodexLaunchCheck, RefusedWithoutALoginAndTakesTheCodexCliLoginWhenAlwaysAllowed) {
  Auth a;
  std::ofstream(a.bin / "claude") << "#!/bin/sh\n[ \"$1\" = \"--version\" ] && { echo "
                                     "\"2.1.300 (fake)\"; exit 0; }\nexit 5\n";
  fs::permissions(a.bin / "claude", fs::perms::owner_all);
  const fs::path codex_home = a.dorv.home() / "codex-home";
  const std::map<std::string, std::string> env = {{"CODEX_HOME", codex_home.string()}};
  auto refused = a.run({"--codex", "--harness", "claude", "-p", "x"}, env);
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("cannot launch Claude with the Codex provider: no Codex bridge "
                             "credential is configured.\n\nChoose one:\n"),
            std::string::npos)
      << refused.err;

  // The Codex CLI's login, taken over without asking once the setting says always.
  fs::create_directories(codex_home);
  std::ofstream(codex_home / "auth.json")
      << R"({"tokens":{"access_token":"CLI-ACCESS-SECRET","refresh_token":"CLI-REFRESH-SECRET"}})";
  fs::create_directories(a.dorv.home() / ".dorv");
  std::ofstream(a.dorv.home() / ".dorv/settings.json")
      << R"({"codex":{"import_cli_login":"always"}})";
  auto taken = a.run({"--codex", "--harness", "claude", "-p", "x"}, env);
  EXPECT_EQ(taken.err.find("cannot launch Claude with the Codex provider"), std::string::npos)
      << taken.err;
  EXPECT_NE(dorv::test::slurp(a.dorv.home() / ".dorv/codex-auth.json").find("CLI-ACCESS-SECRET"),
            std::string::npos);
  for (const auto& text : {taken.out, taken.err, refused.out, refused.err})
    EXPECT_EQ(text.find("CLI-ACCESS-SECRET"), std::string::npos);
}

TEST(CodexLaunchCheck, ThePickerOffersTheCodexCliLogin) {
  Auth a;
  std::ofstream(a.bin / "claude") << "#!/bin/sh\n[ \"$1\" = \"--version\" ] && { echo "
                                     "\"2.1.300 (fake)\"; exit 0; }\nexit 5\n";
  fs::permissions(a.bin / "claude", fs::perms::owner_all);
  const fs::path codex_home = a.dorv.home() / "codex-home";
  fs::create_directories(codex_home);
  std::ofstream(codex_home / "auth.json")
      << R"({"tokens":{"access_token":"CLI-ACCESS","refresh_token":"CLI-REFRESH"}})";
  const std::map<std::string, std::string> env = {{"CODEX_HOME", codex_home.string()}};
  const fs::path own = a.dorv.home() / ".dorv/codex-auth.json";
  const std::vector<std::string> launch = {"--codex", "--harness", "claude", "-p", "x"};

  // Ctrl+C cancels the offer: nothing is written and the launch is refused.
  auto later = a.typed(launch, {"\x03"}, env, "Use it for the");
  EXPECT_NE(later.output.find("Codex CLI login found for your Codex CLI account. Use it for the "
                              "Claude harness bridge?"),
            std::string::npos)
      << later.output;
  EXPECT_NE(later.output.find("cannot launch Claude with the Codex provider"), std::string::npos)
      << later.exit_code
      << later.output.substr(later.output.size() > 600 ? later.output.size() - 600 : 0);
  EXPECT_FALSE(fs::exists(own));

  // "No, don't ask again" is kept in the settings, and the next launch does not ask.
  auto never = a.typed(launch, {"\x1b[B", "\x1b[B", "\r"}, env, "Use it for the");
  EXPECT_NE(dorv::test::slurp(a.dorv.home() / ".dorv/settings.json").find("\"never\""),
            std::string::npos)
      << never.output;
  auto quiet = a.typed(launch, {}, env);
  EXPECT_EQ(quiet.output.find("Codex CLI login found"), std::string::npos) << quiet.output;
  fs::remove(a.dorv.home() / ".dorv/settings.json");

  // Enter on the first choice imports it.
  auto yes = a.typed(launch, {"\r"}, env, "Use it for the");
  EXPECT_EQ(yes.output.find("cannot launch Claude with the Codex provider"), std::string::npos)
      << yes.output;
  EXPECT_NE(dorv::test::slurp(own).find("CLI-ACCESS"), std::string::npos);
}

// `setup` asks for the OpenRouter key on the terminal: every character shows as "*", the key
// is stored and never drawn; Esc at the prompt stores nothing.
TEST(SetupKeyPrompt, TheMaskedPromptOnARealTerminalStoresTheKey) {
  Auth a;
  const std::string key = "sk-or-v1-0123456789abcdefSECRET";
  // Setup goes on to the agent CLI; one is installed so the run can end well.
  std::ofstream(a.bin / "claude") << "#!/bin/sh\nexit 0\n";
  fs::permissions(a.bin / "claude", fs::perms::owner_all);
  auto cancelled = a.typed({"setup", "--provider", "openrouter"}, {"\x1b"}, {}, "API key: ");
  EXPECT_NE(cancelled.exit_code, 0) << cancelled.output;
  EXPECT_NE(cancelled.output.find("openrouter-auth: invalid API key; nothing was stored"),
            std::string::npos)
      << cancelled.output;
  EXPECT_FALSE(fs::exists(a.file("dorv_openrouter")));

  // The pauses let the model menu draw before Enter picks its first entry.
  std::vector<std::string> keys = {key + "\r"};
  keys.insert(keys.end(), 40, "");
  keys.push_back("\r");
  auto r = a.typed({"setup", "--provider", "openrouter"}, keys, {}, "API key: ");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("OpenRouter API key: " + std::string(key.size(), '*')), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("OpenRouter API key stored in the owner-only credential file"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << r.output;
  EXPECT_EQ(dorv::test::slurp(a.file("dorv_openrouter")), key);
  EXPECT_NE(r.output.find("model: OpenRouter default set to"), std::string::npos) << r.output;
}
