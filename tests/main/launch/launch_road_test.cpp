// The launch road through the built binary, with fake agent CLIs on PATH: the refusals of the
// launch preparation with their texts and exit codes, the missing-CLI report, the Claude Code
// version gate, metered warnings, command-line keys (never shown whole), and the explanation.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "test_support/run_dorv.hpp"

namespace fs = std::filesystem;

namespace {

struct Road {
  dorv::test::HookRunner dorv;
  dorv::test::TempDir work{"dorv-road"};
  fs::path bin = work.path() / "bin";

  Road() {
    fs::create_directories(bin);
    dorv.set_env("PATH", bin.string() + ":/usr/bin:/bin");
    // Route planning stays offline: the model manifest asks a closed loopback port and the
    // server settings are not fetched.
    dorv.set_env("DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json");
    dorv.set_env("DORV_SERVER_SETTINGS", "0");
    // The key check asks a closed port: the provider cannot be asked, the launch goes on.
    for (const char* base :
         {"DORV_DEEPSEEK_API_BASE", "DORV_KIMI_API_BASE", "DORV_OPENROUTER_API_BASE"})
      dorv.set_env(base, "http://127.0.0.1:1");
  }
  // A fake agent that answers --version and records its arguments.
  void agent(const std::string& name, const std::string& version = "2.1.300") {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"" << version
                     << " (fake)\"; exit 0; fi\necho \"$*\" > \"$HOME/" << name
                     << ".argv\"\nexit 5\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // A fake Claude Code that also records its environment and the settings file it was given.
  void recording_agent() {
    const fs::path p = bin / "claude";
    std::ofstream(p) << R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.300 (fake)"; exit 0; fi
echo "$*" > "$HOME/claude.argv"
env > "$HOME/claude.env"
next=
for a in "$@"; do
  if [ -n "$next" ]; then cp "$a" "$HOME/claude.settings"; next=; fi
  [ "$a" = "--settings" ] && next=1
done
exit 5
)sh";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string recorded(const char* what) const {
    return dorv::test::slurp(dorv.home() / (std::string("claude.") + what));
  }
  dorv::test::HookOutcome run(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env = {}) {
    return dorv.run(args, std::string(), env, work.path());
  }
};

struct Refusal {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int code;
  std::string text;
};

TEST(LaunchRoad, RefusalsCarryTheirTextsAndExitCodes) {
  const std::vector<Refusal> cases = {
      {{"--antigravity", "--harness", "default", "-p", "x"},
       {},
       2,
       "Antigravity CLI: --antigravity cannot be combined with a different --harness\n"},
      {{"--openrouter", "-p", "x"},
       {{"DORV_PROVIDER", "kimi"}},
       2,
       "[dorv] error: contradiction: the command line selects provider openrouter but "
       "DORV_PROVIDER=kimi. Drop one of them\n"},
      {{"--zdr", "-p", "x"},
       {},
       2,
       "[dorv] error: OpenRouter routing requirements (--provider-only, --zdr, saved ZDR, "
       "--no-data-collection) apply only to an OpenRouter launch using the Claude harness "
       "(direct or --unified)\n"},
      {{"--openrouter", "--provider-only", "Parasail", "-p", "x"},
       {{"OPENROUTER_API_KEY", "k"}},
       2,
       "is not an OpenRouter provider slug"},
      {{"--codex", "--harness", "codex", "--redact-secrets", "-p", "x"},
       {},
       2,
       "[dorv] error: secret redaction requires dorv's gateway; use --unified with the Claude "
       "harness\n"},
      {{"--harness", "opencode", "--message", "m"},
       {},
       2,
       "[dorv] error: OpenCode does not support --message; use -p for a prompt\n"},
      {{"--deepseek", "--harness", "dsh", "--effort", "high"},
       {},
       2,
       "unsupported option for DeepSeek Harness: --effort; pass native dsh options after --\n"},
      {{"--failover-allow-metered", "-p", "x"},
       {},
       2,
       "[dorv] error: --failover-allow-metered descends onto pay-per-token rungs and needs "
       "DORV_ALLOW_METERED=1 and DORV_METERED_PROVIDER=<provider> as well\n"},
      {{"-p", "x"},
       {{"DORV_ALLOW_METERED", "yes"}},
       2,
       "[dorv] error: DORV_ALLOW_METERED=yes is not valid; the only accepted value is 1\n"},
      {{"do"},
       {},
       2,
       "[dorv] error: `dorv do` requires a URL or goal in non-interactive mode; pass `dorv do "
       "<url-or-goal>`\n"},
      {{"do", "fix it"}, {{"DORV_DO_KIND", "huge"}}, 2, "[dorv] error: "},
      {{"--clean-worktrees", "--stale-after", "0d"},
       {},
       2,
       "error: invalid --stale-after value: duration must be greater than zero\n"},
  };
  for (const auto& c : cases) {
    Road road;
    road.agent("claude");
    auto r = road.run(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << c.args.front() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args.front() << "\n" << r.err;
    EXPECT_FALSE(fs::exists(road.dorv.home() / "claude.argv")) << c.args.front();
  }
}

TEST(LaunchRoad, AMissingAgentCliSaysHowToInstallIt) {
  Road road;
  auto r = road.run({"-p", "hello"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("error: claude not found on PATH. Install Claude Code with: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("pseudo-terminal spawn failed"), std::string::npos) << r.err;
  // A dry run explains the launch without the executable.
  auto dry = road.run({"--dry-run", "-p", "hello"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(nlohmann::json::parse(dry.out)["command"][0], "claude");
}

// A prompt run in this process streams its output for the summary; one that goes through the
// daemon leaves that to the daemon side, so its command carries no stream output flags.
TEST(LaunchRoad, OnlyAForegroundPromptRunGetsTheStreamOutputFlags) {
  Road road;
  const struct {
    std::vector<std::string> args;
    const char* daemon_env;
    bool streams;
  } cases[] = {
      {{"--dry-run", "-p", "x"}, nullptr, true},
      {{"--dry-run", "--transcript", "t.log", "-p", "x"}, nullptr, false},
      {{"--dry-run", "--experimental-daemon-centralized", "-p", "x"}, nullptr, false},
      {{"--dry-run", "-p", "x"}, "1", false},
  };
  for (const auto& c : cases) {
    auto dry = c.daemon_env ? road.run(c.args, {{"DORV_EXPERIMENTAL_DAEMON", c.daemon_env}})
                            : road.run(c.args);
    ASSERT_EQ(dry.code, 0) << dry.err;
    const auto command = nlohmann::json::parse(dry.out)["command"];
    const bool streams =
        std::find(command.begin(), command.end(), "--output-format") != command.end();
    EXPECT_EQ(streams, c.streams) << c.args[1] << " " << command.dump();
  }
}

TEST(LaunchRoad, UnifiedRoutingNeedsARecentClaudeCode) {
  for (const auto& [version, refused] :
       std::vector<std::pair<std::string, bool>>{{"2.1.222", true}, {"2.1.223", false}}) {
    Road road;
    road.agent("claude", version);
    auto r = road.run({"--unified", "-p", "x"});
    const std::string refusal =
        "unified routing requires Claude Code >= 2.1.223; installed "
        "version is 2.1.222. Run `claude update` and retry\n";
    if (refused) {
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("requires Claude Code"), std::string::npos) << r.err;
    }
    // A dry run never asks the client for its version.
    auto dry = road.run({"--dry-run", "--unified", "-p", "x"});
    EXPECT_EQ(dry.err.find("requires Claude Code"), std::string::npos) << dry.err;
  }
}

// Empty text means the launch goes on; otherwise the refusal it stops with, exit code 2.
struct Check {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string refusal;
};

void expect_checks(const std::vector<Check>& cases) {
  for (const auto& c : cases) {
    Road road;
    road.agent("claude");
    std::vector<std::string> args = {"--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-p", "x"});
    auto r = road.run(args, c.env);
    std::string label;
    for (const auto& a : args) label += a + " ";
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    if (c.refusal.empty()) {
      EXPECT_EQ(r.code, 0) << label << "\n" << r.err;
    } else {
      EXPECT_EQ(r.code, 2) << label << "\n" << r.err;
      // A leading newline in the refusal anchors it at the start of a line.
      EXPECT_NE(("\n" + r.err).find(c.refusal), std::string::npos) << label << "\n" << r.err;
      EXPECT_TRUE(r.out.empty()) << label << "\n" << r.out;
    }
  }
}

TEST(LaunchRoad, OpenCodeRefusesABaseUrlItCannotBePointedAt) {
  const std::string invalid = "[dorv] error: invalid OpenCode base URL\n";
  const std::string shape =
      "[dorv] error: OpenCode base URL must be HTTP(S) without credentials, query or fragment\n";
  const std::vector<std::string> opencode = {"--harness", "opencode"};
  expect_checks({
      {opencode, {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:8080/"}}, ""},
      {opencode, {{"ANTHROPIC_BASE_URL", "https://127.0.0.1/v1"}}, ""},
      {opencode, {}, ""},
      {opencode, {{"ANTHROPIC_BASE_URL", ""}}, invalid},
      {opencode, {{"ANTHROPIC_BASE_URL", "127.0.0.1:8080"}}, invalid},
      {opencode, {{"ANTHROPIC_BASE_URL", "ftp://127.0.0.1/"}}, shape},
      {opencode, {{"ANTHROPIC_BASE_URL", "http://user:secret@127.0.0.1/"}}, shape},
      {opencode, {{"ANTHROPIC_BASE_URL", "http://127.0.0.1/?key=1"}}, shape},
      {opencode, {{"ANTHROPIC_BASE_URL", "http://127.0.0.1/#top"}}, shape},
      // The option refusals come first; other harnesses never read the variable here.
      {{"--harness", "opencode", "--effort", "high"},
       {{"ANTHROPIC_BASE_URL", "junk"}},
       "[dorv] error: OpenCode does not support dorv --effort or --context-window"},
      {{}, {{"ANTHROPIC_BASE_URL", "junk"}}, ""},
  });
}

TEST(LaunchRoad, AUnifiedRouteNeedsACodexOrDeepSeekModelTheGatewayAdvertises) {
  auto refusal = [](const std::string& model) {
    // Printed as it stands, without the "[dorv] error: " prefix.
    return "\nunified routing requires a registered Codex or DeepSeek model; '" + model +
           "' has no gateway discovery route\n";
  };
  const std::map<std::string, std::string> codex_env = {
      {"DORV_PROVIDER", "codex"}, {"DORV_ALLOW_METERED", "1"}, {"DORV_METERED_PROVIDER", "codex"}};
  expect_checks({
      {{"--unified", "--model", "codex-sol"}, {}, ""},
      {{"--unified", "--model", "Sol"}, {}, ""},
      {{"--unified", "--model", "deepseek-flash"}, {}, ""},
      {{"--unified", "--model", "opus"}, {}, ""},
      {{"--unified", "--model", "kimi-k3"}, {}, ""},
      {{"--unified"}, {}, ""},
      {{"--unified", "--model", "gpt-7-sol"}, {}, refusal("gpt-7-sol")},
      {{"--unified", "--model", "deepseek-v5"}, {}, refusal("deepseek-v5")},
      // A Codex selection with no model at all.
      {{"--unified", "--effort", "high"}, codex_env, refusal("unknown")},
      // A direct route sends the name as typed.
      {{"--codex", "--harness", "codex", "--model", "gpt-7-sol"}, {}, ""},
  });
}

// Texts built by one module and printed by the launch road still reach standard error with the
// prefix and level word: the metered-policy note, the traced lines of the uv-run hook guard and
// the reaper's end-of-session report.
TEST(LaunchRoad, MessagesBuiltAwayFromTheirPrintKeepPrefixAndLevel) {
  Road road;
  road.agent("claude");
  const fs::path uv = road.bin / "uv";
  std::ofstream(uv) << "#!/bin/sh\nexit 3\n";
  fs::permissions(uv, fs::perms::owner_all);
  const fs::path guard = road.dorv.home() / ".dorv/tools/hooks/uv_run_hook_guard.py";
  fs::create_directories(guard.parent_path());
  std::ofstream(guard) << "print(1)\n";
  auto r = road.run({"--verbose", "-p", "x"}, {{"DORV_METERED_PROVIDER", "deepseek"}});
  EXPECT_EQ(r.code, 5) << r.err;
  // The launch start's verbose log lines come first, then the preparation's note.
  ASSERT_EQ(r.err.rfind("[dorv] verbose log: ", 0), 0u) << r.err;
  const auto pid_line = r.err.find("\n[dorv] pid ");
  ASSERT_NE(pid_line, std::string::npos) << r.err;
  const auto after = r.err.find('\n', pid_line + 1) + 1;
  EXPECT_EQ(r.err.substr(after).rfind(
                "[dorv] note: DORV_METERED_PROVIDER=deepseek has no effect (only Codex's "
                "API-key route uses the metered overrides); unset it to silence this\n",
                0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("\n[dorv] uv-run hook guard: started\n[dorv] uv-run hook guard: exited 3\n"),
            std::string::npos)
      << r.err;
  // The reaper reports only what it tracked: the agent lives long enough to be seen under load.
  std::ofstream(road.bin / "claude", std::ios::trunc)
      << "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"2.1.300 (fake)\"; exit 0; fi\n"
         "sleep 3\nexit 5\n";
  auto plain = road.run({});
  EXPECT_TRUE(std::regex_search(
      plain.err,
      std::regex("(^|\n)\\[dorv\\] reaper: [0-9]+ tracked \\| [^\n]*\n"
                 "\\[dorv\\] reaper: [0-9]+ reaped \\([0-9]+ runtime \\+ [0-9]+ at exit\\)")))
      << plain.err;
}

TEST(LaunchRoad, MeteredProvidersWarnAndNeedTheirKey) {
  Road road;
  road.agent("claude");
  auto r = road.run({"--kimi", "-p", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("[dorv] WARNING: METERED PROVIDER IN USE: kimi\n"
                       "[dorv] WARNING: this launch uses pay-per-token API billing, not your "
                       "subscription.\n[dorv] WARNING: selected explicitly with --kimi.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kimi: Kimi credentials are not configured; run `dorv auth login kimi`\n"),
            std::string::npos)
      << r.err;
  // With a well-formed key in its variable the key check passes (the provider cannot be asked:
  // the offline warning); a malformed one is refused without a request.
  auto ok = road.run({"--kimi", "-p", "x"}, {{"KIMI_API_KEY", "sk-kimi-test-0123456789abc"}});
  EXPECT_EQ(ok.err.find("credentials are not configured"), std::string::npos) << ok.err;
  EXPECT_NE(ok.err.find("[dorv] warning: could not validate provider API key; continuing offline"),
            std::string::npos)
      << ok.err;
  auto bad = road.run({"--kimi", "-p", "x"}, {{"KIMI_API_KEY", "sk-kimi-test"}});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("kimi: Kimi stored API key is malformed (12 chars, sha256 "),
            std::string::npos)
      << bad.err;
}

TEST(LaunchRoad, AStoredDeepSeekKeyAloneChoosesDeepSeek) {
  Road road;  // neither Claude Code nor the Codex CLI is installed
  auto r = road.run({}, {{"DEEPSEEK_API_KEY", "sk-deepseek-test-0123456789"}});
  EXPECT_NE(r.err.find("[dorv] WARNING: METERED PROVIDER IN USE: deepseek\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("selected by your configuration"), std::string::npos) << r.err;
  // Without the key, or with a malformed one, nothing chooses DeepSeek.
  auto plain = road.run({});
  EXPECT_EQ(plain.err.find("METERED"), std::string::npos) << plain.err;
  auto malformed = road.run({}, {{"DEEPSEEK_API_KEY", "sk-deepseek-test"}});
  EXPECT_EQ(malformed.err.find("METERED"), std::string::npos) << malformed.err;
  // A key kept in the owner-only credential file counts like one in the variable.
  const fs::path file = road.dorv.home() / ".dorv/credentials/dorv_deepseek--api_key_v1.secret";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "sk-deepseek-test-0123456789\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto stored = road.run({});
  EXPECT_NE(stored.err.find("[dorv] WARNING: METERED PROVIDER IN USE: deepseek\n"),
            std::string::npos)
      << stored.err;
}

TEST(LaunchRoad, ACommandLineKeyIsStoredOnceAndNeverShown) {
  Road road;
  road.agent("claude");
  road.dorv.unset_env("DBUS_SESSION_BUS_ADDRESS");  // no vault: the owner-only file keeps it
  const std::string key = "sk-or-v1-abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string saved =
      "[dorv] saved OpenRouter key ****6789 to the owner-only credential file "
      "(~/.dorv/credentials)\n";
  auto r = road.run({"--openrouter", key, "-p", "x"});
  EXPECT_NE(r.err.find(saved), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(key), std::string::npos);
  EXPECT_EQ(r.out.find(key), std::string::npos);
  const fs::path file = road.dorv.home() / ".dorv/credentials/dorv_openrouter--api_key_v1.secret";
  EXPECT_EQ(dorv::test::slurp(file), key);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The same key again is stored already: nothing is announced.
  auto again = road.run({"--openrouter", key, "-p", "x"});
  EXPECT_EQ(again.err.find("[dorv] saved"), std::string::npos) << again.err;
  // Under --dry-run the key is neither stored nor checked nor printed.
  auto dry = road.run({"--dry-run", "--openrouter", key, "-p", "x"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out.find(key), std::string::npos);
  EXPECT_EQ(dry.err.find(key), std::string::npos);
}

TEST(LaunchRoad, TheExplanationCarriesTheLaunchContextForClaudeOnly) {
  Road road;
  auto claude = road.run({"--dry-run", "--transcript", "t.log", "-p", "x"},
                         {{"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "123456"}});
  ASSERT_EQ(claude.code, 0) << claude.err;
  auto doc = nlohmann::json::parse(claude.out);
  EXPECT_EQ(doc["command"][1], "--settings");
  EXPECT_EQ(doc["launch_context"]["max_context_tokens"],
            (nlohmann::json{{"value", 123456}, {"source", "ambient"}}));
  EXPECT_EQ(doc["launch_context"]["launched_at"], 0);
  EXPECT_EQ(doc["transcript"], "t.log");
  EXPECT_TRUE(doc["zdr_source"].is_null());
  EXPECT_TRUE(doc["free_check"].is_null());
  auto codex = road.run({"--dry-run", "--codex", "--harness", "codex", "-p", "x"});
  ASSERT_EQ(codex.code, 0) << codex.err;
  auto cdoc = nlohmann::json::parse(codex.out);
  EXPECT_TRUE(cdoc["launch_context"].is_null());
  EXPECT_EQ(cdoc["command"][0], "codex");
  auto openrouter = road.run({"--dry-run", "--openrouter", "--zdr", "-p", "x"});
  ASSERT_EQ(openrouter.code, 0) << openrouter.err;
  EXPECT_EQ(nlohmann::json::parse(openrouter.out)["zdr_source"], "cli");
}

TEST(LaunchRoad, NoFixHooksUnderDryRunStoresNothing) {
  Road road;
  auto r = road.run({"--dry-run", "--no-fix-hooks", "-p", "x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind("[dorv] dry-run: would disable automatic hook-health repairs globally\n", 0), 0u)
      << r.out;
  EXPECT_FALSE(fs::exists(road.dorv.home() / ".dorv" / "settings.json"));
}

TEST(LaunchRoad, AntigravityDoctorRunsOnlyOutsideADryRun) {
  Road road;
  const fs::path agy = road.bin / "agy";
  std::ofstream(agy) << "#!/bin/sh\necho \"agy $*\"\nexit 3\n";
  fs::permissions(agy, fs::perms::owner_all);
  auto r = road.run({"--antigravity", "--", "doctor"});
  EXPECT_NE(r.code, 0);
  auto dry = road.run({"--dry-run", "--antigravity", "--", "doctor"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_TRUE(nlohmann::json::parse(dry.out)["launch_context"].is_null());
}

// A direct Antigravity launch points agy at its overlay: the hook table and the instructions
// (the password paragraph at least) are there while agy runs, and the folder goes afterwards.
TEST(LaunchRoad, DirectAntigravityLaunchGetsItsOverlay) {
  Road road;
  const fs::path seen = road.dorv.home() / "agy.seen";
  std::ofstream(road.bin / "agy")
      << "#!/bin/sh\n"
         "case \"$1\" in --version) echo 'agy 9.9.9'; exit 0;; esac\n"
         "echo \"$*\" >> \"$0.calls\"\n"
         "while [ $# -gt 0 ] && [ \"$1\" != --add-dir ]; do shift; done\n"
         "[ $# -gt 1 ] || exit 5\n"
         "{ echo \"$2\"; ls \"$2/.agents\"; cat \"$2/.agents/rules/AGENTS.md\"; } > \""
      << seen.string() << "\"\nexit 0\n";
  fs::permissions(road.bin / "agy", fs::perms::owner_all);
  auto r = road.run({"--antigravity", "-p", "hi"});
  const std::string got = dorv::test::slurp(seen);
  ASSERT_FALSE(got.empty()) << dorv::test::slurp(road.bin / "agy.calls");
  EXPECT_NE(got.find("hooks.json"), std::string::npos) << got;
  EXPECT_NE(got.find("Passwords and sudo: "), std::string::npos) << got;
  EXPECT_EQ(got.find("zeto"), std::string::npos) << "computer use is not switched on by default";
  EXPECT_FALSE(fs::exists(got.substr(0, got.find('\n'))));
}

// `do` against a real repository: the rendered prompt reaches the agent, and an issue link asks a
// fake `gh` for the pull request and the issue's own verdict.
TEST(DoCommand, ThePromptOfTheCheckoutReachesTheAgent) {
  Road road;
  const fs::path argv_file = road.dorv.home() / "claude.argv";
  std::ofstream(road.bin / "claude")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << argv_file.string() << "\"\nexit 4\n";
  fs::permissions(road.bin / "claude", fs::perms::owner_all);
  std::ofstream(road.bin / "gh") << R"(#!/bin/sh
case "$1 $2" in
  "pr list") echo '[{"number":7,"state":"OPEN","url":"https://github.com/o/r/pull/7"}]' ;;
  "issue view") echo '{"state":"OPEN","assignees":[{"login":"someone"}],"labels":[]}' ;;
  "api user") echo me ;;
  "api repos/o/r/issues/42/sub_issues?per_page=100") echo '[]' ;;
  *) exit 1 ;;
esac
)";
  fs::permissions(road.bin / "gh", fs::perms::owner_all);
  const std::string git =
      "git -C " + road.work.path().string() + " -c user.email=a@b -c user.name=n ";
  ASSERT_EQ(std::system(("git init -q -b main " + road.work.path().string() + " && " + git +
                         "commit -q --allow-empty -m init && " + git + "switch -q -c fix-42")
                            .c_str()),
            0);
  std::ofstream(road.work.path() / ".git" / "info" / "exclude") << "bin/\n";
  auto r = road.run({"do", "https://github.com/o/r/issues/42"});
  EXPECT_EQ(r.code, 4) << r.err;
  const std::string argv = dorv::test::slurp(argv_file);
  EXPECT_NE(argv.find("Verdict: `in_progress`.\n\nYou are on `fix-42`, which is in progress: its "
                      "PR #7 is open (https://github.com/o/r/pull/7)."),
            std::string::npos)
      << argv;
  EXPECT_NE(argv.find("Issue verdict: `claimed`. The issue is assigned to someone."),
            std::string::npos)
      << argv;
  EXPECT_NE(argv.find("\n/goal Complete `dorv do`"), std::string::npos);
  // do-prompt prints the same prompt for the current checkout and never fails.
  auto prompt = road.run({"do-prompt", "fix", "the", "login", "page"});
  EXPECT_EQ(prompt.code, 0);
  EXPECT_NE(prompt.out.find("**Target:** fix the login page\n"), std::string::npos) << prompt.out;
  auto bad_kind = road.run({"do-prompt", "x"}, {{"DORV_DO_KIND", "huge"}});
  EXPECT_EQ(bad_kind.code, 0);
  EXPECT_NE(bad_kind.out.find("Stop. Tell the user: "), std::string::npos) << bad_kind.out;
}

TEST(GrindLaunch, TheOriginsIssueListOrTheGivenAddress) {
  Road road;
  road.agent("claude");
  auto none = road.run({"grind"});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("[dorv] error: no git `origin` remote found"), std::string::npos)
      << none.err;
  ASSERT_EQ(std::system(("git init -q " + road.work.path().string() + " && git -C " +
                         road.work.path().string() + " remote add origin git@github.com:o/r.git")
                            .c_str()),
            0);
  auto r = road.run({"grind"});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("[dorv] accessing https://github.com/o/r/issues and grinding\n"),
            std::string::npos);
  EXPECT_NE(dorv::test::slurp(road.dorv.home() / "claude.argv")
                .find("/grind https://github.com/o/r/issues"),
            std::string::npos);
  // The resolved harness must be one grind can drive.
  auto codex =
      road.run({"--codex", "--harness", "codex", "grind", "https://github.com/o/r/issues"});
  EXPECT_EQ(codex.code, 2);
  EXPECT_NE(codex.err.find("`dorv grind` requires the Claude or Antigravity harness; use "),
            std::string::npos)
      << codex.err;
}

TEST(LaunchRoad, SubcommandsThatStartAnAgentReachIt) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"up"}, {"rebase"}, {"fix", "https://github.com/o/r/pull/1"}}) {
    Road road;
    road.agent("claude");
    // `fix` claims its checkout, so it runs in one.
    if (args.front() == "fix") {
      ASSERT_EQ(std::system(("git init -q " + road.work.path().string()).c_str()), 0);
    }
    auto r = road.run(args);
    EXPECT_EQ(r.code, 5) << args.front() << "\n" << r.err;
    EXPECT_TRUE(fs::exists(road.dorv.home() / "claude.argv")) << args.front();
  }
  // Codex built-ins need a session to seed.
  Road road;
  road.agent("codex");
  auto r = road.run({"--codex", "--harness", "codex", "--resume", "up"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("[dorv] error: `--resume` without a session cannot seed an interactive "
                       "Codex built-in"),
            std::string::npos)
      << r.err;
}

TEST(RemainingSubcommands, ToolViewValuesAndSessionStats) {
  Road road;
  auto stream = road.run({"tool", "log", "--stream", "both", "x"});
  EXPECT_EQ(stream.code, 2);
  EXPECT_EQ(stream.err, "[dorv tool] log: --stream must be stdout|stderr|combined\n");
  auto session = road.run({"tool", "ledger", "--session", "last"});
  EXPECT_EQ(session.code, 2);
  EXPECT_EQ(session.err, "[dorv tool] ledger: --session must be current|previous|all\n");
  auto none = road.run({"session", "stats"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "dorv session stats: no session id; run it inside a Claude Code session or pass "
            "--session <id>\n");
  // `__start-cmd` runs the launcher detached; a launcher that cannot start is one error line.
  auto no_cmd = road.run({"__start-cmd"}, {{"COMSPEC", "/nonexistent/cmd.exe"}});
  EXPECT_EQ(no_cmd.code, 1);
  EXPECT_EQ(no_cmd.err.rfind("dorv: could not open Command Prompt: ", 0), 0u) << no_cmd.err;
  EXPECT_EQ(road.run({"__start-cmd"}, {{"COMSPEC", "/bin/true"}}).code, 0);
  auto nothing = road.run({"session", "stats"}, {{"CLAUDE_CODE_SESSION_ID", "s-1"}});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.err, "dorv session stats: nothing recorded for session s-1\n");
}

TEST(InstallerEntry, OptionsOutcomeAndPersonality) {
  Road road;
  auto bad = road.run({"--installer", "--install-version", "2.8.78", "--verbose"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "dorv installer: --verbose cannot be combined with --installer\n");
  auto yes = road.run({"--installer", "--yes", "--installer-json"});
  EXPECT_EQ(yes.code, 2);
  EXPECT_EQ(yes.out,
            "{\"schema\":\"dorv-installer-result/v1\",\"status\":\"failed\",\"exit_code\":2,"
            "\"version\":null,\"destination\":null,\"binary_committed\":false,"
            "\"activation_verified\":false,\"reason\":\"invalid_request\"}\n");
  // A run that gets past validation: the outcome document is the only output on standard
  // output, and the exit code is its own.
  auto json = road.run({"--installer", "--install-version=2.8.78", "--installer-json"});
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["exit_code"].get<int>(), json.code);
  EXPECT_NE(json.code, 0);
  // Under an installer name, without arguments, the executable is `dorv --installer`.
  const fs::path named = road.work.path() / "dorv-installer (1)";
  fs::create_symlink(DORV_EXE, named);
  auto personality = road.dorv.run({"--yes"}, std::string(), {}, road.work.path(), named);
  EXPECT_EQ(personality.code, 2);
  EXPECT_EQ(personality.err,
            "dorv installer: --yes requires --install-current or --install-version\n");
}

TEST(RemoteAssistEntry, NamesArgumentsAndOrigins) {
  Road road;
  const fs::path help = road.work.path() / "tovi-help-me (2)";
  fs::create_symlink(DORV_EXE, help);
  auto usage = road.dorv.run({"--help"}, std::string(), {}, road.work.path(), help);
  EXPECT_EQ(usage.code, 0);
  EXPECT_EQ(usage.out.rfind("usage: tovi-help-me [--help | --version]\n\n", 0), 0u) << usage.out;
  const fs::path remote = road.work.path() / "dorv-remote";
  fs::create_symlink(DORV_EXE, remote);
  auto extra = road.dorv.run({"--help", "extra"}, std::string(), {}, road.work.path(), remote);
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "dorv-remote: unexpected argument '--help'; run dorv-remote --help\n");
  auto version = road.dorv.run({"-V"}, std::string(), {}, road.work.path(), remote);
  EXPECT_EQ(version.out, "dorv 2.8.78\n");
  for (const char* url : {"http://127.0.0.1", "http://localhost:8080", "https://127.0.0.1:8080"}) {
    auto r =
        road.dorv.run({}, std::string(), {{"DORV_CONNECT_URL", url}}, road.work.path(), remote);
    EXPECT_EQ(r.code, 2) << url;
    EXPECT_NE(r.err.find("dorv-remote: DORV_CONNECT_URL must be https://"), std::string::npos)
        << r.err;
  }
  // An accepted origin reaches the connection, which this build cannot make.
  auto ok = road.dorv.run({}, std::string(), {{"DORV_CONNECT_URL", " http://127.0.0.1:8080/ "}},
                          road.work.path(), remote);
  EXPECT_EQ(ok.code, 1);
  EXPECT_EQ(ok.err.rfind("remote: ", 0), 0u) << ok.err;
}

}  // namespace

TEST(LaunchRoad, AKeyedDirectLaunchStartsTheAgentWithTheKeyOfItsVariable) {
  struct Case {
    const char* flag;
    const char* variable;
  };
  for (const Case& c : {Case{"--deepseek", "DEEPSEEK_API_KEY"}, Case{"--kimi", "KIMI_API_KEY"},
                        Case{"--openrouter", "OPENROUTER_API_KEY"}}) {
    Road road;
    road.recording_agent();
    const std::string key = std::string("sk-test-") + (c.flag + 2) + "-0123456789";
    auto r = road.run({c.flag, "-p", "x"}, {{c.variable, "  " + key + "\n"}});
    EXPECT_EQ(r.code, 5) << c.flag << "\n" << r.err;
    EXPECT_EQ(r.err.find("credentials are unavailable"), std::string::npos) << c.flag << r.err;
    EXPECT_NE(road.recorded("env").find("\nANTHROPIC_AUTH_TOKEN=" + key + "\n"), std::string::npos)
        << c.flag;
    // The key goes to the agent in its environment only, never on its command line.
    EXPECT_EQ(road.recorded("argv").find(key), std::string::npos) << c.flag;
  }
}

TEST(LaunchRoad, TheEffortLevelAndTheCoauthorReachTheLaunchSettings) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> effort;
    nlohmann::json attribution;  // null: the agent keeps its own
  };
  const nlohmann::json hidden = {{"commit", ""}, {"pr", ""}};
  const std::vector<Case> cases = {
      {{"-p", "x"}, {}, std::nullopt, hidden},
      {{"--effort", "high", "-p", "x"}, {}, "high", hidden},
      {{"--coauthor=Ada", "-p", "x"}, {}, std::nullopt, {{"commit", "Ada"}, {"pr", "Ada"}}},
      {{"--effort", "low", "-p", "x"}, {{"DORV_COAUTHOR", "1"}}, "low", nullptr},
  };
  for (const auto& c : cases) {
    Road road;
    road.recording_agent();
    auto r = road.run(c.args, c.env);
    const std::string label = c.args.front();
    ASSERT_EQ(r.code, 5) << label << "\n" << r.err;
    auto settings = nlohmann::json::parse(road.recorded("settings"), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << label << road.recorded("settings");
    if (c.effort)
      EXPECT_EQ(settings.value("effortLevel", ""), *c.effort) << label;
    else
      EXPECT_FALSE(settings.contains("effortLevel")) << label;
    EXPECT_EQ(settings.contains("attribution") ? settings["attribution"] : nullptr, c.attribution)
        << label;
    // The level travels in the settings, so the command line no longer carries it.
    EXPECT_EQ(road.recorded("argv").find("--effort"), std::string::npos) << label;
  }
}

TEST(LaunchRoad, AForegroundLaunchKeepsItsVerboseLogAndCrashRecords) {
  Road road;
  road.agent("claude");
  auto r = road.run({"--verbose", "-p", "x"});
  EXPECT_EQ(r.code, 5) << r.err;
  const fs::path dir = road.dorv.home() / ".dorv" / "state" / "verbose";
  const std::string head = "[dorv] verbose log: " + dir.string() + "/dorv-";
  const auto at = r.err.find(head);
  ASSERT_NE(at, std::string::npos) << r.err;
  const auto end = r.err.find('\n', at);
  const fs::path log = r.err.substr(at + 20, end - at - 20);
  EXPECT_TRUE(fs::is_regular_file(log)) << log;
  EXPECT_NE(r.err.find("[dorv] pid "), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_directory(road.dorv.home() / "state" / "crashes"));
  // Without --verbose no log file is opened.
  Road quiet;
  quiet.agent("claude");
  auto q = quiet.run({"-p", "x"});
  EXPECT_EQ(q.code, 5) << q.err;
  EXPECT_EQ(q.err.find("verbose log"), std::string::npos) << q.err;
  EXPECT_FALSE(fs::exists(quiet.dorv.home() / ".dorv" / "state" / "verbose"));
}

TEST(LoopLaunch, ALoopThatCannotStartSaysWhyAndEndsWithOne) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"loop", "task", "--repeat", "soon"}, "error: invalid --repeat value: "},
      {{"loop", "task", "--interval", "48h"},
       "error: invalid loop interval: interval must be at most 24h\n"},
      {{"loop", "42"}, "error: `42` requires a GH remote; could not resolve via `gh`: "},
  };
  for (const auto& [args, text] : cases) {
    Road road;
    road.agent("claude");
    std::ofstream(road.bin / "gh") << "#!/bin/sh\necho 'no git remotes found' >&2\nexit 1\n";
    fs::permissions(road.bin / "gh", fs::perms::owner_all);
    auto r = road.run(args);
    EXPECT_EQ(r.code, 1) << args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << args.back() << "\n" << r.err;
    EXPECT_FALSE(fs::exists(road.dorv.home() / "claude.argv")) << args.back();
  }
}

TEST(LaunchRoad, AKeyInTheCredentialFileReachesTheAgent) {
  Road road;
  road.recording_agent();
  road.dorv.unset_env("DBUS_SESSION_BUS_ADDRESS");
  const std::string key = "sk-stored-deepseek-0123456789";
  const fs::path file = road.dorv.home() / ".dorv/credentials/dorv_deepseek--api_key_v1.secret";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << key << "\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto r = road.run({"--deepseek", "-p", "x"});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(road.recorded("env").find("\nANTHROPIC_AUTH_TOKEN=" + key + "\n"), std::string::npos);
  EXPECT_EQ(road.recorded("argv").find(key), std::string::npos);
  EXPECT_EQ(r.err.find(key), std::string::npos);
}
