// The built binary: exit codes, help and error texts, personalities and the hook relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

using dorv::test::slurp;

class E2e : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dorv-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    env_ = {{"HOME", home_.string()},
            {"PATH", "/usr/bin:/bin"},
            {"DORV_DAEMON_STATE_DIR", (home_ / "state").string()},
            // A plain launch starts the daemon; in test mode it ends by itself once idle.
            {"DORV_DAEMON_TEST_MODE", "1"}};
  }
  void TearDown() override { fs::remove_all(home_); }

  Outcome run(const fs::path& exe, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extra = {}) {
    auto env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    fs::path out = home_ / "out", err = home_ / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // Outside any repository, so no launch scans the source tree the tests run from.
      if (::chdir(home_.c_str()) != 0) ::_exit(126);
      std::vector<std::string> argv_s = {exe.string()};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& s : argv_s) argv.push_back(s.data());
      argv.push_back(nullptr);
      std::vector<std::string> env_s;
      for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : env_s) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  Outcome dorv(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra = {}) {
    return run(DORV_EXE, args, extra);
  }
  // A copy of the binary under another name (a link would share the file size).
  fs::path named(const std::string& name) {
    fs::path dir = home_ / "bin";
    fs::create_directories(dir);
    fs::path p = dir / name;
    fs::copy_file(DORV_EXE, p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // Route surfaces stay offline: the manifest asks a closed loopback port, the server settings
  // are off.
  Outcome offline(const std::vector<std::string>& args) {
    return dorv(args, {{"DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json"},
                       {"DORV_SERVER_SETTINGS", "0"}});
  }

  fs::path home_;
  std::map<std::string, std::string> env_;
};

}  // namespace

TEST_F(E2e, VersionHelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix, err_contains;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "dorv 2.8.78\n", ""},
      {{"-V"}, 0, "dorv 2.8.78\n", ""},
      {{"--help"},
       0,
       "Fast CLI for running supported agent harnesses in YOLO mode\n\nUsage: dorv",
       ""},
      {{"-h"}, 0, "Fast CLI for running supported agent harnesses in YOLO mode\n", ""},
      {{"gc", "--help"}, 0, "Issue #110: tracked-entry garbage collection", ""},
      {{"--modle", "x"},
       2,
       "",
       "error: unexpected argument '--modle'; did you mean '--model'? Pass backend arguments "
       "after --\n\nUsage: dorv [OPTIONS] [COMMAND] [-- <BACKEND_ARGS>...]\n\nFor more "
       "information, try '--help'.\n"},
      {{"-p", "a", "-p", "b"}, 2, "", "cannot be used multiple times"},
      {{"--set-openrouter-zdr", "on", "config"},
       2,
       "",
       "[dorv] --set-openrouter-zdr cannot be combined with a subcommand\n"},
      {{"settings", "set", "/a", "1", "--reason", "r", "--dry-run"},
       2,
       "",
       "[dorv settings] Settings changes do not accept --dry-run; use `dorv settings --list` to "
       "inspect settings\n"},
      {{"--dry-run", "settings", "set", "/a", "1", "--reason", "r"},
       2,
       "",
       "Settings changes do not accept --dry-run"},
      {{"setup", "--", "x"}, 2, "", "setup accepts no passthrough arguments\n"},
      {{"doctor", "--", "x"}, 2, "", "doctor accepts no passthrough arguments\n"},
      {{"pr-check", "--", "x"}, 2, "", "pr-check accepts no passthrough arguments\n"},
      {{"codex-update", "--", "x"}, 2, "", "codex-update accepts no passthrough arguments\n"},
      {{"dsh-update", "--", "x"}, 2, "", "dsh-update accepts no passthrough arguments\n"},
      {{"--installer-app"}, 2, "", "dorv: --installer-app is part of the macOS Install "},
      {{"remote"}, 2, "", "Connect to an operator for consent-gated remote assistance"},
      // Handlers this build lacks answer honestly.
      {{"trash", "x"}, 1, "", "error: stat "},
      {{"--no-daemon", "trash", "x"}, 2, "", "error: trash operations require the dorv daemon"},
      {{"safe-rm", "-x"}, 2, "", "safe-rm: invalid option -- 'x'\n"},
      {{"doctor", "--prompt", "--no-open"}, 1, "Prompt engine: pask 0.1.1 (pinned)", ""},
      {{"--dry-run", "safe-rm", "x"}, 2, "", "safe-rm does not take --dry-run"},
      {{"--dry-run", "gc"}, 0, "Issue #110: tracked-entry garbage collection", ""},
      // No agent on PATH: the launch reaches the runner, which cannot start the agent.
      {{}, 1, "", "error: claude not found on PATH. Install Claude Code with: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = dorv(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  }
}

TEST_F(E2e, NoteForANearMissSubcommandStopsNothing) {
  Outcome r = dorv({"lsit"});
  EXPECT_EQ(r.err.rfind("[dorv] note: 'lsit' is not a subcommand; did you mean 'list'?\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("error: claude not found on PATH"), std::string::npos) << r.err;
  EXPECT_EQ(r.code, 1);
}

TEST_F(E2e, ApiKeysAreNeverEchoed) {
  const std::string key = "sk-abcdefghijklmnopqrstuv";
  for (auto args : std::vector<std::vector<std::string>>{
           {"list", "--model", key}, {"--provider", key}, {"--xyz", key}, {"--harness=" + key}}) {
    Outcome r = dorv(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
  }
}

TEST_F(E2e, Personalities) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err_contains, out_prefix;
  };
  const std::vector<Case> cases = {
      {"dorv-remote-shell", {}, 2, "dorv-remote-shell is not supported on Windows\n", ""},
      {"dorv-installer (1)",
       {},
       2,
       "dorv installer: a terminal is required without an explicit install choice and --yes",
       ""},
      {"dorv-Remote (12)",
       {"--help", "extra"},
       2,
       "dorv-remote: unexpected argument '--help'; run dorv-remote --help\n",
       ""},
      {"dorv-shim", {"--registry"}, 0, "", "{\"abi_key\":\"DORV_SHIM_ABI\",\"abi\":\"1\""},
      {"dorv-askpass", {}, 2, "failed: askpass must be invoked by git, ssh or sudo\n", ""},
      {"safe-rm", {"-x"}, 2, "safe-rm: invalid option -- 'x'", ""},
      {"safe-mktemp", {"--help"}, 0, "", "usage: safe-mktemp <path>\n"},
      {"safe-mktemp", {"scratch"}, 2, "safe-mktemp: not supported on Windows", ""},
      // A copy suffix keeps a shim name from being a shim: the ordinary program runs.
      {"gh (3)", {"--version"}, 0, "", "dorv 2.8.78\n"},
      {"gh (3)", {"--modle"}, 2, "Usage: gh (3) [OPTIONS]", ""},
      {"dorv-secret", {"--bogus"}, 2, "unexpected argument '--bogus' found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(named(c.name), c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
  }
}

TEST_F(E2e, HiddenFirstWords) {
  Outcome a = dorv({"__shim"});
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.err, "usage: dorv __shim <alias> [args...]\n");
  Outcome b = dorv({"__shim", "dorv-shim", "--registry"});
  EXPECT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(b.out.rfind("{\"abi_key\":\"DORV_SHIM_ABI\"", 0), 0u) << b.out;
  Outcome c = dorv({"__link-aliases"});
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.err, "usage: dorv __link-aliases <dir>\n");
  fs::path dir = home_ / "aliases" / "deep";
  Outcome d = dorv({"__link-aliases", dir.string(), "extra"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.err, "");
  for (const char* n : {"dorv-cmd-scan", "gh", "safe-mktemp"})
    EXPECT_TRUE(fs::exists(dir / n)) << n;
  // A linked alias is the same program under its personality.
  Outcome e = run(dir / "dorv-remote-shell", {});
  EXPECT_EQ(e.code, 2);
  // Not element 1: the ordinary parse.
  Outcome f = dorv({"x", "__shim"});
  EXPECT_EQ(f.code, 1);
  EXPECT_NE(f.err.find("claude not found on PATH"), std::string::npos) << f.err;
}

TEST_F(E2e, HookCallOfAnotherBuildIsHandedToTheLauncher) {
  // An alias of another build: a copy with extra bytes, so its size differs.
  fs::path hook = named("dorv-cmd-scan");
  { std::ofstream(hook, std::ios::app) << "padding"; }
  fs::path launcher = home_ / "launcher.sh";
  fs::path seen = home_ / "seen";
  std::ofstream(launcher) << "#!/bin/sh\necho \"$DORV_HOOK_RELAYED $*\" > " << seen.string()
                          << "\nexit 7\n";
  fs::permissions(launcher, fs::perms::owner_all);
  Outcome r = run(hook, {"--format", "claude", "--event", "Stop"},
                  {{"DORV_HOOK_LAUNCHER", launcher.string()}, {"DORV_HOOK_BUILD", "2.8.78+1"}});
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(slurp(seen), "1 __cmd-scan --format claude --event Stop\n");
  // The hand-over is recorded in the hook log.
  EXPECT_NE(slurp(home_ / ".dorv" / "tools" / "hooks" / "block-bad-cmd.log")
                .find(R"({"event":"HOOK-SKEW","launcher":")"),
            std::string::npos);

  // Already relayed, an empty launcher or a launcher that is a folder: the hook runs here.
  for (auto extra : std::vector<std::map<std::string, std::string>>{
           {{"DORV_HOOK_LAUNCHER", launcher.string()},
            {"DORV_HOOK_BUILD", "2.8.78+1"},
            {"DORV_HOOK_RELAYED", "1"}},
           {{"DORV_HOOK_LAUNCHER", ""}, {"DORV_HOOK_BUILD", "2.8.78+1"}},
           {{"DORV_HOOK_LAUNCHER", home_.string()}, {"DORV_HOOK_BUILD", "2.8.78+1"}}}) {
    fs::remove(seen);
    extra["DORV_HOOK_STDIN_DEADLINE_SEC"] = "0.2";
    Outcome s = run(hook, {"--event", "Stop"}, extra);
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_FALSE(fs::exists(seen));
  }
}

TEST_F(E2e, GlobalDryRunInBothOrders) {
  // Both orders reach the same handler; the refusal proves the root flag was set.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--dry-run", "settings", "roots", "[]", "--reason", "r"},
           {"settings", "roots", "[]", "--reason", "r", "--dry-run"}}) {
    Outcome r = dorv(args);
    EXPECT_EQ(r.code, 2) << r.err;
  }
}

// `--set-openrouter-zdr` saves the choice into the user settings and keeps the rest of the file;
// a settings file that cannot be read is reported and left as it was.
TEST_F(E2e, OpenRouterZdrIsSavedInTheUserSettings) {
  fs::path file = home_ / ".dorv" / "settings.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"providers":{"openrouter":{"model":"m"}},"keep":1})";

  Outcome bare = dorv({"--set-openrouter-zdr"});
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.out, "[dorv] OpenRouter ZDR is saved as on in " + file.string() + "\n");
  std::string on = slurp(file);
  EXPECT_NE(on.find("\"zdr\": true"), std::string::npos) << on;
  EXPECT_NE(on.find("\"model\": \"m\""), std::string::npos) << on;
  EXPECT_NE(on.find("\"keep\": 1"), std::string::npos) << on;

  Outcome off = dorv({"--set-openrouter-zdr", "off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "[dorv] OpenRouter ZDR is saved as off in " + file.string() + "\n");
  EXPECT_NE(slurp(file).find("\"zdr\": false"), std::string::npos) << slurp(file);

  const std::string broken = "{\"providers\": ";
  std::ofstream(file, std::ios::trunc) << broken;
  Outcome bad = dorv({"--set-openrouter-zdr", "on"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.out.empty()) << bad.out;
  EXPECT_EQ(bad.err.rfind("[dorv] could not save OpenRouter ZDR: ", 0), 0u) << bad.err;
  EXPECT_EQ(slurp(file), broken);
}

TEST_F(E2e, RouteDryRunExplainsTheRoute) {
  auto r = offline({"--dry-run", "--deepseek"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["model_provider"], "deepseek");
  EXPECT_EQ(doc["route"]["backend"], "direct");
  EXPECT_EQ(doc["route"]["slots"]["main"]["wire_id"], "deepseek-flash[1m]");
  EXPECT_EQ(doc["route"]["timeout_ms"], 600000);
  // The server settings name the DeepSeek default model.
  EXPECT_EQ(doc["model_selection"]["model_source"], "server_default");
  EXPECT_EQ(doc["zdr_source"], nullptr);
  EXPECT_EQ(doc.begin().key(), "command");

  auto codex = nlohmann::ordered_json::parse(offline({"--dry-run", "--codex"}).out);
  EXPECT_EQ(codex["backend"], "codex");
  EXPECT_EQ(codex["route"]["backend"], "native");
  EXPECT_EQ(codex["codex_model_source"], "built_in");
}

// A run that only explains the launch keeps no executable busy, so it does not unlock its own for
// hot reload: the file at its path stays the one that ran (no copy of the whole program is
// written), and nothing is left beside it.
TEST_F(E2e, DryRunLeavesItsExecutableInPlace) {
  const fs::path exe = named("dorv");
  struct ::stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  auto r = run(exe, {"--dry-run", "--deepseek"},
               {{"DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json"},
                {"DORV_SERVER_SETTINGS", "0"}});
  ASSERT_EQ(r.code, 0) << r.err;
  struct ::stat after {};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(exe.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"dorv"});
}

TEST_F(E2e, RouteRefusalsStopTheLaunch) {
  auto mismatch = offline({"--dry-run", "--kimi", "--model", "gpt-6-sol"});
  EXPECT_EQ(mismatch.code, 2);
  // The metered warning comes first; the selection's refusal is printed as it stands.
  EXPECT_TRUE(mismatch.err.ends_with(
      "[dorv] WARNING: selected explicitly with --kimi.\nmodel 'gpt-6-sol' belongs to provider "
      "'codex', but the explicit provider is 'kimi'\n"))
      << mismatch.err;
  auto target = offline({"--dry-run", "--kimi", "--harness", "codex"});
  EXPECT_EQ(target.code, 2);
  EXPECT_NE(target.err.find("Kimi provider cannot use the Codex harness"), std::string::npos);
  auto refusal = offline({"--dry-run", "--deepseek", "--provider-only", "parasail"});
  EXPECT_EQ(refusal.code, 2);
  EXPECT_NE(refusal.err.find("[dorv] error: OpenRouter routing requirements (--provider-only, "
                             "--zdr, saved ZDR, --no-data-collection) apply only to an OpenRouter "
                             "launch using the Claude harness"),
            std::string::npos)
      << refusal.err;
}

TEST_F(E2e, RouteModelsCheapestFromTheFreshCache) {
  // A fresh cache keeps the listing off the network.
  fs::create_directories(home_ / "state" / "cache");
  std::ofstream(home_ / "state" / "cache" / "openrouter-catalog.json") << R"({
    "schema_version": 1, "generated_at": "2027-01-01T00:00:00Z",
    "source": "https://openrouter.ai/api/v1/models",
    "models": [{"id": "z/cheap", "name": "Cheap", "provider": "z", "context_length": 32000,
      "input_price_per_token": 1e-07, "output_price_per_token": 2e-07,
      "supports_tools": true, "supports_text_input": true, "supports_text_output": true,
      "supports_reasoning": false, "supports_vision": false, "eligible_for_coding": true,
      "ineligibility_reasons": []}]})";
  auto text = offline({"models", "cheapest"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out,
            "Lowest-priced eligible OpenRouter models (not a quality ranking):\n"
            "z/cheap\t$0.120000/M weighted tokens\tCheap\n");
  auto json = offline({"models", "cheapest", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(nlohmann::json::parse(json.out)[0]["model"]["id"], "z/cheap");
}
