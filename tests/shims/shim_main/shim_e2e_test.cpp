// The built executable under shim names: dispatch by name, the real command found past every
// shim folder and copy of the program, exit codes 126 and 127, the session gate, the call log,
// the python aliases, and `gh api` reads served by the broker behind the daemon's dashboard port
// and replayed to Debian's real `gh`, with the cache invalidated after a write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/http_server/server.hpp"
#include "daemon/dashboard_routes/routes.hpp"
#include "daemon/gh_broker/client.hpp"
#include "daemon/gh_broker/http_broker.hpp"
#include "daemon/gh_broker/service.hpp"
#include "daemon/http/router.hpp"
#include "entry/main/run_capture.hpp"
#include "entry/shim_lookup/lookup.hpp"
#include "shims/shim_main/session_env.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Temp {
  fs::path root;
  Temp() {
    static std::atomic<int> n{0};
    root = fs::temp_directory_path() /
           ("gh41-shim-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root);
  }
  ~Temp() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path dir(const std::string& name) const {
    fs::create_directories(root / name);
    return root / name;
  }
  fs::path script(const std::string& rel, const std::string& body, bool exec = true) const {
    auto p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p,
                    exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  fs::path shim(const std::string& rel) const {
    auto p = root / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(DORV_EXE, p);
    return p;
  }
};

using Env = std::vector<std::pair<std::string, std::string>>;

struct Ran {
  int code = -1;
  std::string out;
};

// The child's environment: ours without the session's shim variables, then `extra`.
Ran run(const std::vector<std::string>& argv, const Env& extra) {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (k.starts_with("DORV_") || k == "PATH" || k == "HOME" || k.starts_with("GH_")) continue;
    env.emplace_back(k, kv.substr(eq + 1));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  dorv::main::CaptureOptions o;
  o.env = env;
  o.time_limit = std::chrono::seconds(60);
  auto r = dorv::main::run_command_capturing_output(argv, std::nullopt, o);
  if (!r) return {-1, r.error().message()};
  return {r->code, r->output};
}

}  // namespace

TEST(ShimDispatch, PassthroughFindsTheRealCommandPastShimsAndCopies) {
  Temp t;
  auto shims = t.dir("shims");
  auto git = t.shim("shims/git");
  (void)t.shim("planted/git");  // another link of the program on PATH is passed over
  t.script("real/git", "echo \"real git $*\"\nexit 3\n");
  auto home = t.dir("home");
  const std::string path = shims.string() + ":" + (t.root / "planted").string() + ":" +
                           (t.root / "real").string() + ":/usr/bin:/bin";
  auto r = run({git.string(), "status", "-s"}, {{"PATH", path}, {"HOME", home.string()}});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "real git status -s\n");
  // Nothing behind the shim: 127; a file that cannot start: 126.
  auto none = run({git.string()}, {{"PATH", shims.string()}, {"HOME", home.string()}});
  EXPECT_EQ(none.code, 127);
  EXPECT_EQ(none.out, "git: command not found\n");
  t.script("noexec/git", "echo never\n", false);
  auto bad = run({git.string()}, {{"PATH", shims.string() + ":" + (t.root / "noexec").string()},
                                  {"HOME", home.string()}});
  EXPECT_EQ(bad.code, 126) << bad.out;
  // The hidden first word names the shim the same way.
  auto hidden = run({DORV_EXE, "__shim", "git", "x"}, {{"PATH", path}, {"HOME", home.string()}});
  EXPECT_EQ(hidden.out, "real git x\n");
  auto reg = run({t.shim("shims/dorv-shim").string(), "--registry"}, {{"HOME", home.string()}});
  EXPECT_EQ(reg.code, 0);
  EXPECT_TRUE(
      reg.out.starts_with("{\"abi_key\":\"DORV_SHIM_ABI\",\"abi\":\"1\",\"session_dir_key\":"
                          "\"DORV_RM_SHIM_DIR\",\"shims\":[{\"name\":\"python\",\"fallback\":"
                          "\"Passthrough\",\"session_keys\":[\"DORV_SHIM_ABI\",\"DORV_"
                          "PYTHON_SHIM_TARGET\"]}"))
      << reg.out;
}

TEST(ShimDispatch, TheSessionGateTheGitCallLogAndPythonAliases) {
  Temp t;
  auto shims = t.dir("shims");
  auto git = t.shim("shims/git");
  auto target = t.script("target/git", "echo \"target git $*\"\n");
  t.script("real/git", "echo \"path git $*\"\n");
  auto home = t.dir("home");
  auto state = t.dir("state");
  const std::string path = shims.string() + ":" + (t.root / "real").string() + ":/usr/bin:/bin";
  Env base = {{"PATH", path},
              {"HOME", home.string()},
              {"DORV_DAEMON_STATE_DIR", state.string()},
              {"DORV_GIT_SHIM_TARGET", target.string()},
              {"DORV_SESSION_ID", "s-1"}};
  for (const char* off : {"01", "1 ", "true"}) {
    auto e = base;
    e.emplace_back("DORV_SHIM_ABI", off);
    EXPECT_EQ(run({git.string(), "log"}, e).out, "path git log\n") << off;
  }
  auto e = base;
  e.emplace_back("DORV_SHIM_ABI", "1");
  EXPECT_EQ(run({git.string(), "log", "--token=ghp_abcdefghijklmnopqrstuvwxyz0123456789"}, e).out,
            "target git log --token=ghp_abcdefghijklmnopqrstuvwxyz0123456789\n");
  auto log = state / "logs" / "shim" / "git-gh.jsonl";
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("\"tool\":\"git\",\"argv\":[\"log\","), std::string::npos) << s.str();
  EXPECT_EQ(s.str().find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << s.str();
  EXPECT_NE(s.str().find("\"session_id\":\"s-1\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A target that is itself a link of the program is refused: the shim passes through.
  auto self = t.shim("elsewhere/git");
  e.back() = {"DORV_SHIM_ABI", "1"};
  e[3] = {"DORV_GIT_SHIM_TARGET", self.string()};
  EXPECT_EQ(run({git.string(), "log"}, e).out, "path git log\n");
  // python3 runs the recorded interpreter in a session.
  auto py = t.shim("shims/python3");
  auto interp = t.script("interp/python3.12", "echo \"interp $*\"\n");
  auto pe = base;
  pe.emplace_back("DORV_SHIM_ABI", "1");
  pe.emplace_back("DORV_PYTHON_SHIM_TARGET", interp.string());
  EXPECT_EQ(run({py.string(), "-c", "x"}, pe).out, "interp -c x\n");
}

namespace {

// The daemon's dashboard port with the broker behind it, whose upstream is a fake `gh api -i`.
struct FakeDaemon {
  std::shared_ptr<dorv::gh_broker::service::BrokerService> service;
  std::unique_ptr<dorv::daemon::http::Router> router;
  std::unique_ptr<dorv::http_server::Server> server;
  FakeDaemon(const fs::path& state, const fs::path& fake_gh, const fs::path& pinned) {
    namespace svc = dorv::gh_broker::service;
    namespace up = dorv::gh_broker::upstream;
    service = std::make_shared<svc::BrokerService>(
        state / "gh-broker.redb",
        [fake_gh](const up::UpstreamRequest& r) {
          auto req = r;
          req.gh = fake_gh.string();
          return up::run_gh_api(req);
        },
        [] { return static_cast<std::uint64_t>(::time(nullptr)) * 1000; });
    service->pin_gh(pinned);
    auto bound = dorv::http_server::Server::bind_loopback(
        0, {}, [this](dorv::http_server::Request req) { router->handle(std::move(req)); });
    EXPECT_TRUE(bound);
    server = std::move(*bound);
    dorv::daemon::http::RouterContext rc;
    rc.port = server->port();
    rc.dashboard_token = "tok-e2e";
    rc.state_dir = state;
    router = std::make_unique<dorv::daemon::http::Router>(std::move(rc));
    auto ctx = std::make_shared<dorv::daemon::dashboard_routes::Context>();
    ctx->state = state;
    ctx->broker = dorv::gh_broker::http_broker::make_http_broker(service);
    dorv::daemon::dashboard_routes::register_routes(*router, ctx);
    EXPECT_TRUE(server->start("gh41-test-http"));
    std::ofstream(state / "daemon.json") << "{\"pid\":1,\"dashboard_port\":" << server->port()
                                         << ",\"dashboard_token\":\"tok-e2e\"}";
  }
};

}  // namespace

TEST(ShimGhBroker, RealGhReadsTwiceCostOneUpstreamRunAndAWriteInvalidates) {
  const fs::path real_gh = "/usr/bin/gh";
  if (!fs::exists(real_gh)) GTEST_SKIP() << "Debian's gh is not installed";
  Temp t;
  auto home = t.dir("home");
  auto state = t.dir("state");
  auto count = t.root / "upstream-runs";
  std::ifstream rec(std::string(DORV_TEST_SOURCE_DIR) +
                    "/tests/daemon/gh_broker/recorded/gh-api-i-issue-comments.txt");
  std::stringstream recorded;
  recorded << rec.rdbuf();
  std::ofstream(t.root / "page.txt") << recorded.str();
  auto fake = t.script("upstream/gh", "echo \"$*\" >> '" + count.string() + "'\ncat '" +
                                          (t.root / "page.txt").string() + "'\n");
  FakeDaemon daemon(state, fake, real_gh);
  auto gh = t.shim("rm-shim/gh");
  Env env = {{"PATH", (t.root / "rm-shim").string() + ":/usr/bin:/bin"},
             {"HOME", home.string()},
             {"DORV_SHIM_ABI", "1"},
             {"DORV_GH_SHIM_TARGET", real_gh.string()},
             {"DORV_GH_READ_BROKER", "1"},
             {"DORV_DAEMON_STATE_DIR", state.string()},
             {"GH_TOKEN", "test-token"},
             {"GH_HOST", "127.0.0.1:1"},
             {"GH_ENTERPRISE_TOKEN", "test-token"},
             {"GH_NO_UPDATE_NOTIFIER", "1"}};
  auto lines = [&] {
    std::ifstream in(count);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  for (int i = 0; i < 2; ++i) {
    auto r = run({gh.string(), "api", "repos/o/r/issues/5", "--jq", ".[1].user.login"}, env);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "hubot\n");
  }
  EXPECT_EQ(lines(), 1);
  // A write through the shim (it fails at once: no GitHub here) drops the issue's scope.
  auto w = run({gh.string(), "issue", "comment", "5", "--body", "hi", "-R", "o/r"}, env);
  EXPECT_NE(w.code, 0);
  auto again = run({gh.string(), "api", "repos/o/r/issues/5", "--jq", ".[0].id"}, env);
  EXPECT_EQ(again.out, "11\n");
  EXPECT_EQ(lines(), 2);
  // A request naming another gh is refused by the daemon.
  dorv::gh_broker::client::BrokerClient other{state, fake.string(), {}, std::nullopt, false};
  EXPECT_FALSE(dorv::gh_broker::client::read(other, "repos/o/r/issues/5", std::nullopt));
  auto refused = dorv::gh_broker::client::post_json(
      state, "/gh/read", "{\"gh\":\"" + fake.string() + "\",\"endpoint\":\"repos/o/r\",\"env\":[]}",
      std::chrono::seconds(5));
  EXPECT_FALSE(refused);  // 400: the client reports nothing
  EXPECT_EQ(lines(), 2);
}

TEST(ShimDispatch, TheRmGuardRunsOnlyForATrustedSessionFolder) {
  Temp t;
  auto home = t.dir("home");
  auto session = home / ".dorv" / "state" / "rm-shim";
  fs::create_directories(session);
  auto rm = t.shim("home/.dorv/state/rm-shim/rm");
  t.script("real/rm", "echo \"real rm $*\"\n");
  Env env = {{"PATH", session.string() + ":" + (t.root / "real").string() + ":/usr/bin:/bin"},
             {"HOME", home.string()},
             {"DORV_SHIM_ABI", "1"},
             {"DORV_RM_SHIM_DIR", session.string()}};
  auto ok = run({rm.string(), "-f", (t.root / "x").string()}, env);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "real rm -f " + (t.root / "x").string() + "\n");
  auto root = run({rm.string(), "-rf", "/"}, env);
  EXPECT_EQ(root.code, 2);
  EXPECT_TRUE(root.out.starts_with("{\"decision\":\"deny\",\"reason\":")) << root.out;
  // Without the real rm after the shim the call is refused, not searched from the start.
  auto alone = env;
  alone[0] = {"PATH", (t.root / "real").string() + ":" + session.string()};
  auto none = run({rm.string(), "x"}, alone);
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out,
            "{\"decision\":\"deny\",\"reason\":\"no handoff executable exists after the dorv shim "
            "on PATH\"}\n");
  // A folder the environment names that is not this profile's shim folder is not trusted: the
  // guard is not switched on by it.
  auto evil = t.dir("evil");
  fs::create_symlink("/bin/true", evil / "rm");
  auto named = env;
  named[3] = {"DORV_RM_SHIM_DIR", evil.string()};
  auto passed = run({rm.string(), "-rf", "/nonexistent-gh41"}, named);
  EXPECT_EQ(passed.out, "real rm -rf /nonexistent-gh41\n");
  EXPECT_FALSE(dorv::shim_lookup::is_same_program(evil / "rm", DORV_EXE));
}

TEST(ShimSessionEnv, ThePathPutsTheShimFolderFirstAndFindsTheInterpreter) {
  namespace se = dorv::shim_main::session_env;
  EXPECT_EQ(se::build_shim_path("/a:/F::/b", "/F"), "/F:/a::/b");
  EXPECT_EQ(se::build_shim_path("", "/F"), "/F");
  EXPECT_EQ(se::build_shim_path("/F:/a:/F", "/F"), "/F:/a:/F");
  Temp t;
  t.script("one/python3.12", "");
  t.script("two/python", "");
  auto found =
      se::find_python((t.root / "one").string() + ":" + (t.root / "two").string(), {}, DORV_EXE);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, t.root / "one" / "python3.12");
}

TEST(ShimSessionEnv, ToolchainPorcelainFollowsTheRepositoryConfiguration) {
  namespace se = dorv::shim_main::session_env;
  Temp t;
  auto home = t.dir("home");
  auto repo = t.dir("repo");
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / ".dorv");
  // Leftovers of retired builds in the fixed folders go at every installation.
  fs::create_directories(home / ".dorv" / "state" / "shims");
  std::ofstream(home / ".dorv" / "state" / "shims" / "rm-file") << "old";
  const auto before = fs::current_path();
  fs::current_path(repo);
  auto porcelain = [&](const std::string& rust) -> std::optional<std::string> {
    std::ofstream(repo / ".dorv" / "settings.json") << "{\"rust\":" << rust << "}";
    auto s = se::prepare_session_shims(home, DORV_EXE, "/usr/bin:/bin");
    EXPECT_TRUE(s);
    if (!s) return std::nullopt;
    for (const auto& [k, v] : s->env)
      if (k == "WENDL_PORCELAIN") return v.value_or("<removed>");
    return std::nullopt;
  };
  EXPECT_EQ(porcelain("{\"porcelain\":true}"), "1");
  EXPECT_EQ(porcelain("{\"porcelain\":true,\"use_wendl\":false}"), std::nullopt);
  EXPECT_EQ(porcelain("{\"porcelain\":false}"), std::nullopt);
  EXPECT_EQ(porcelain("{}"), std::nullopt);
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(home / ".dorv" / "state" / "shims" / "rm-file"));
  // Started under a shim name, the program installs nothing and announces no shims.
  auto alias = t.shim("bin/gh");
  EXPECT_FALSE(se::prepare_session_shims(t.dir("home2"), alias, "/usr/bin:/bin"));
  EXPECT_FALSE(fs::exists(t.root / "home2" / ".dorv"));
}
