// The root command line: pre-scan, parse and reading into Args, table-driven.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "cli/args/parser_thread.hpp"
#include "cli/args/prescan.hpp"
#include "cli/cli/commands.hpp"

using namespace dorv;
using args::Args;

namespace {

cli::Result<Args> parse(std::vector<std::string> w) {
  w.insert(w.begin(), "dorv");
  std::optional<cli::Result<Args>> out;
  args::run_on_parser_thread([&] { out.emplace(args::try_parse_with_prescan(w)); });
  return std::move(*out);
}

using Strings = std::vector<std::string>;
const std::string kKey = "sk-abcdefghijklmnopqrstuv";

struct RootOkCase {
  Strings words;
  std::function<void(const Args&)> check;
};

}  // namespace

TEST(RootArgs, ArgumentVectorsParseToTheirRecord) {
  const std::vector<RootOkCase> cases = {
      {{},
       [](const Args& a) {
         EXPECT_FALSE(a.dry_run);
         EXPECT_EQ(a.resume_mode, "auto");
         EXPECT_EQ(a.graphics, "auto");
         EXPECT_EQ(a.stale_after, "1d");
         EXPECT_FALSE(a.command);
         EXPECT_FALSE(a.resume);
         EXPECT_FALSE(a.continue_index);
         EXPECT_FALSE(a.api_key);
         EXPECT_TRUE(a.backend_args.empty());
       }},
      {{"--", "--model", "x", "-p", "y"},
       [](const Args& a) {
         EXPECT_FALSE(a.model);
         EXPECT_FALSE(a.prompt);
         EXPECT_EQ(a.backend_args, (Strings{"--model", "x", "-p", "y"}));
       }},
      {{"--resume"},
       [](const Args& a) {
         ASSERT_TRUE(a.resume);
         EXPECT_FALSE(a.resume->has_value());
       }},
      {{"--resume=abc"},
       [](const Args& a) { EXPECT_EQ(a.resume, std::optional<std::string>("abc")); }},
      {{"-r", "abc"},
       [](const Args& a) { EXPECT_EQ(a.resume, std::optional<std::string>("abc")); }},
      {{"-r", "list"},
       [](const Args& a) {
         ASSERT_TRUE(a.resume);
         EXPECT_FALSE(a.resume->has_value());
         ASSERT_TRUE(a.command);
         EXPECT_EQ(a.command->id, cli::CommandId::List);
       }},
      {{"-c", "2"},
       [](const Args& a) {
         EXPECT_TRUE(a.continue_session);
         EXPECT_EQ(a.continue_index, 2u);
       }},
      {{"--continue=+7"}, [](const Args& a) { EXPECT_EQ(a.continue_index, 7u); }},
      {{"-c", "2x"},
       [](const Args& a) {
         EXPECT_FALSE(a.continue_index);
         EXPECT_EQ(a.backend_args, Strings{"2x"});
       }},
      {{"--set-web-term"}, [](const Args& a) { EXPECT_EQ(a.set_web_term, "on"); }},
      {{"--set-web-term", "off"}, [](const Args& a) { EXPECT_EQ(a.set_web_term, "off"); }},
      {{"--harness", "agy"}, [](const Args& a) { EXPECT_EQ(a.harness, "antigravity"); }},
      {{"--harness", "dsh", "--openrouter"},
       [](const Args& a) {
         EXPECT_EQ(a.harness, "deepseek");
         EXPECT_TRUE(a.openrouter);
       }},
      {{"--mode", "unified"}, [](const Args& a) { EXPECT_EQ(a.mode, "unified"); }},
      {{"--allow-model", "a", "--allow-model", "b"},
       [](const Args& a) {
         EXPECT_EQ(a.allow_model, (Strings{"a", "b"}));
       }},
      {{"--failover", "claude-opus-4-1,codex-terra"},
       [](const Args& a) { EXPECT_EQ(a.failover, "claude-opus-4-1,codex-terra"); }},
      {{"--coauthor"}, [](const Args& a) { EXPECT_EQ(a.coauthor, ""); }},
      {{"--coauthor=bot"}, [](const Args& a) { EXPECT_EQ(a.coauthor, "bot"); }},
      // The joined tag keeps its spaces; pasted words after it are still split apart.
      {{"--coauthor=Ada Lovelace", "--safe --verbose"},
       [](const Args& a) {
         EXPECT_EQ(a.coauthor, "Ada Lovelace");
         EXPECT_TRUE(a.safe && a.verbose);
         EXPECT_TRUE(a.backend_args.empty());
       }},
      {{"--coauthor", "bot"},
       [](const Args& a) {
         EXPECT_EQ(a.coauthor, "");
         EXPECT_EQ(a.backend_args, Strings{"bot"});
       }},
      {{"--agy"}, [](const Args& a) { EXPECT_TRUE(a.antigravity); }},
      {{"--no-drag-drop"}, [](const Args& a) { EXPECT_TRUE(a.no_dnd); }},
      {{"--daemon=gc"}, [](const Args& a) { EXPECT_EQ(a.daemon_mode, "gc"); }},
      {{"--daemon", "session"}, [](const Args& a) { EXPECT_EQ(a.daemon_mode, "session"); }},
      {{"--dry-run", "--dry-run"}, [](const Args& a) { EXPECT_TRUE(a.dry_run); }},
      {{"--clean-worktrees", "--dry-run", "--yes", "--force"},
       [](const Args& a) { EXPECT_TRUE(a.clean_worktrees && a.dry_run && a.yes && a.force); }},
      {{"--installer", "--installer-json"}, [](const Args& a) { EXPECT_TRUE(a.installer_json); }},
      {{"--max-turns", "5"},
       [](const Args& a) {
         EXPECT_EQ(a.backend_args, (Strings{"--max-turns", "5"}));
       }},
      // White space inside one dash word, typographic dashes, the lone-dash provider.
      {{"--model opus"}, [](const Args& a) { EXPECT_EQ(a.model, "opus"); }},
      {{"--prompt=fix the bug"},
       [](const Args& a) {
         EXPECT_EQ(a.prompt, "fix");
         EXPECT_EQ(a.backend_args, (Strings{"the", "bug"}));
       }},
      {{"\xE2\x80\x94model", "opus"}, [](const Args& a) { EXPECT_EQ(a.model, "opus"); }},
      {{"-\xE2\x80\x93model", "opus"}, [](const Args& a) { EXPECT_EQ(a.model, "opus"); }},
      {{"-deepseek"}, [](const Args& a) { EXPECT_TRUE(a.deepseek); }},
      // API keys: joined provider form, then moved out of the backend arguments.
      {{"--openrouter=" + kKey},
       [](const Args& a) {
         EXPECT_TRUE(a.openrouter);
         ASSERT_TRUE(a.api_key);
         EXPECT_EQ(a.api_key->view(), kKey);
         EXPECT_TRUE(a.backend_args.empty());
         for (const auto& w : a.raw_args) EXPECT_EQ(w.find(kKey), std::string::npos) << w;
       }},
      {{"--provider", "kimi", kKey},
       [](const Args& a) {
         ASSERT_TRUE(a.api_key);
         EXPECT_EQ(a.api_key->view(), kKey);
       }},
      {{"--claude", kKey},
       [](const Args& a) {
         EXPECT_FALSE(a.api_key);
         EXPECT_EQ(a.backend_args, Strings{kKey});
       }},
      // Subcommands and their inline fields.
      // `--` stays with the subcommands that keep it, and starts the backend list otherwise.
      {{"safe-rm", "x", "--", "-y"},
       [](const Args& a) {
         EXPECT_EQ(a.command->inline_as<cli::RawListFields>()->words, (Strings{"x", "--", "-y"}));
         EXPECT_TRUE(a.backend_args.empty());
       }},
      {{"list", "--", "-x"}, [](const Args& a) { EXPECT_EQ(a.backend_args, Strings{"-x"}); }},
      {{"list", "--dry-run"},
       [](const Args& a) {
         EXPECT_TRUE(a.dry_run);
         EXPECT_EQ(a.command->id, cli::CommandId::List);
       }},
      {{"list", "--origin", "mcp", "--json"},
       [](const Args& a) {
         auto* f = a.command->inline_as<cli::ListFields>();
         ASSERT_TRUE(f);
         EXPECT_EQ(f->origin, "mcp");
         EXPECT_TRUE(f->json);
       }},
      {{"connect"},
       [](const Args& a) {
         auto* f = a.command->inline_as<cli::ConnectFields>();
         ASSERT_TRUE(f);
         EXPECT_EQ(f->host, cli::kOperatorHost);
         EXPECT_FALSE(f->model);
       }},
      {{"doctor", "--prompt", "--no-open"},
       [](const Args& a) {
         auto* f = a.command->inline_as<cli::DoctorFields>();
         EXPECT_TRUE(f->prompt && f->no_open);
       }},
      {{"doctor", "--json", "--fix"},
       [](const Args& a) {
         auto* f = a.command->inline_as<cli::DoctorFields>();
         EXPECT_TRUE(f->json && f->fix);
       }},
      {{"up", "-m", "wip", "--publish"},
       [](const Args& a) {
         auto* f = a.command->inline_as<cli::UpFields>();
         EXPECT_EQ(f->message, "wip");
         EXPECT_TRUE(f->publish);
       }},
      {{"grind", "reconcile"},
       [](const Args& a) { EXPECT_EQ(a.command->inline_as<cli::UrlFields>()->url, "reconcile"); }},
      {{"safe-rm", "-rf", "--help", "build"},
       [](const Args& a) {
         EXPECT_EQ(a.command->inline_as<cli::RawListFields>()->words,
                   (Strings{"-rf", "--help", "build"}));
       }},
      {{"safe-rm"},
       [](const Args& a) {
         EXPECT_TRUE(a.command->inline_as<cli::RawListFields>()->words.empty());
       }},
      {{"grind-facts", "--clear"},
       [](const Args& a) {
         EXPECT_EQ(a.command->inline_as<cli::RawListFields>()->words, Strings{"--clear"});
       }},
      {{"do-prompt", "42", "--verbose"},
       [](const Args& a) {
         EXPECT_EQ(a.command->inline_as<cli::RawListFields>()->words, (Strings{"42", "--verbose"}));
       }},
      {{"wasm", "./m.wasm"},
       [](const Args& a) { EXPECT_EQ(a.command->inline_as<cli::WasmFields>()->invoke, "run"); }},
      {{"attach", "-l"},
       [](const Args& a) {
         auto* f = a.command->inline_as<cli::AttachFields>();
         EXPECT_TRUE(f->last);
         EXPECT_FALSE(f->session_id);
       }},
      {{"trash", "a", "b", "c"},
       [](const Args& a) {
         EXPECT_EQ(a.command->inline_as<cli::TrashFields>()->paths.size(), 3u);
       }},
      {{"log", "-c", "x"},
       [](const Args& a) { EXPECT_EQ(a.command->inline_as<cli::LogFields>()->cmd, "x"); }},
      {{"settings", "set", "/web_term/enabled", "false", "--reason", "why"},
       [](const Args& a) {
         auto* f = a.command->inline_as<cli::SettingsFields>();
         ASSERT_TRUE(f && f->action);
         auto& s = std::get<cli::SetArgs>(*f->action);
         EXPECT_EQ(s.pointer, "/web_term/enabled");
         EXPECT_EQ(s.value, "false");
         EXPECT_EQ(s.reason, "why");
       }},
      {{"settings", "set", "/a", "-1", "--reason", "r"},
       [](const Args& a) {
         auto* f = a.command->inline_as<cli::SettingsFields>();
         EXPECT_EQ(std::get<cli::SetArgs>(*f->action).value, "-1");
       }},
      {{"settings", "--list"},
       [](const Args& a) {
         auto* f = a.command->inline_as<cli::SettingsFields>();
         EXPECT_TRUE(f->list);
         EXPECT_FALSE(f->action);
       }},
      {{"__daemon", "--state-dir", "/tmp/a b/\xC3\xA9"},
       [](const Args& a) {
         EXPECT_EQ(a.command->inline_as<cli::InternalDaemonFields>()->state_dir,
                   "/tmp/a b/\xC3\xA9");
       }},
      {{"__start-cmd"},
       [](const Args& a) { EXPECT_EQ(a.command->id, cli::CommandId::InternalStartCmd); }},
      {{"secrets-mcp"},
       [](const Args& a) { EXPECT_EQ(a.command->id, cli::CommandId::SecretsMcp); }},
      {{"auth"},
       [](const Args& a) {
         EXPECT_EQ(a.command->id, cli::CommandId::Auth);
         EXPECT_FALSE(a.command->record.has_value());
       }},
      // Antigravity translation.
      {{"--agy", "-p", "hi"}, [](const Args& a) { EXPECT_EQ(a.prompt, "hi"); }},
      {{"--agy", "-p=hi"}, [](const Args& a) { EXPECT_EQ(a.prompt, "hi"); }},
      {{"--agy", "-r", "--verbose"},
       [](const Args& a) {
         ASSERT_TRUE(a.resume);
         EXPECT_FALSE(a.resume->has_value());
         EXPECT_TRUE(a.verbose);
       }},
      {{"--agy", "mcp", "list", "--", "x"},
       [](const Args& a) {
         EXPECT_EQ(a.backend_args, (Strings{"mcp", "list", "--", "x"}));
       }},
      {{"--agy", "hello", "world"},
       [](const Args& a) {
         EXPECT_EQ(a.backend_args, (Strings{"hello", "world"}));
       }},
      {{"--agy", "loop", "--", "--flag"},
       [](const Args& a) {
         EXPECT_EQ(a.command->id, cli::CommandId::Loop);
         EXPECT_EQ(a.backend_args, Strings{"--flag"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto r = parse(c.words);
    ASSERT_TRUE(r) << r.error().render();
    c.check(*r);
  }
}

namespace {
struct RootErrCase {
  Strings words;
  std::string contains;
  int code = 2;
};
}  // namespace

TEST(RootArgs, UsageErrorsCarryTheirMessageAndExitTwo) {
  const std::vector<RootErrCase> cases = {
      {{"-p", "a", "-p", "b"},
       "error: the argument '--prompt <PROMPT>' cannot be used multiple times"},
      {{"--set-web-term", "maybe"}, "[possible values: on, off]"},
      {{"--harness", "Claude"},
       "[possible values: default, claude, codex, deepseek, opencode, antigravity]"},
      {{"--graphics", "kitty"}, "[possible values: auto, off, sixel]"},
      {{"--mode", "direct"}, "invalid value 'direct' for '--mode <MODE>'"},
      {{"--web-term", "--set-web-term"}, "cannot be used with"},
      {{"--kitty-term", "--web-term"}, "cannot be used with"},
      {{"--claude", "--unified"}, "cannot be used with"},
      {{"--codex", "--provider", "kimi"}, "cannot be used with"},
      {{"--mode", "unified", "--unified"}, "cannot be used with"},
      {{"--agy", "--claude"}, "dorv option --claude is unavailable with --antigravity"},
      {{"--set-openrouter-zdr", "--dry-run"}, "cannot be used with"},
      {{"--zdr", "--set-openrouter-zdr", "off"}, "cannot be used with"},
      {{"--redact-secrets", "--no-redact-secrets"}, "cannot be used with"},
      {{"--pty", "--subprocess"}, "cannot be used with"},
      {{"--safe", "--unsafe"}, "cannot be used with"},
      {{"--computer-use", "--no-computer-use"}, "cannot be used with"},
      {{"--detach", "--dry-run"}, "cannot be used with"},
      {{"--installer-json"}, "the following required arguments were not provided:\n  --installer"},
      {{"--installer", "--installer-plan-json", "--yes"}, "cannot be used with"},
      {{"--installer", "--install-current", "--install-version", "2.8.78"}, "cannot be used with"},
      {{"--modle", "x"},
       "error: unexpected argument '--modle'; did you mean '--model'? Pass backend arguments "
       "after --\n\nUsage: dorv [OPTIONS] [COMMAND] [-- <BACKEND_ARGS>...]\n"},
      {{"--dangerously-skip-permissions"}, "did you mean '--agy'?"},
      {{"--foo", "x"}, "did you mean '--failover-allow-metered'?"},
      {{"--xyz", kKey},
       "error: unrecognized option '--xyz' is followed by an API key; check the spelling or pass "
       "backend arguments after --"},
      {{"-model", "x"}, "error: dorv's option splitter omitted -model; this is a dorv bug"},
      {{"\xE2\x80\x94"
        "daemon",
        "x"},
       "dorv's option splitter omitted \xE2\x80\x94"
       "daemon;"},
      {{"--openrouter=abc"},
       "error: --openrouter does not take a value; pass an API key as `--openrouter <API_KEY>` or "
       "`--openrouter=<API_KEY>` (keys start with `sk-`)"},
      {{"--agy", "--zdr"}, "error: dorv option --zdr is unavailable with --antigravity"},
      {{"--agy", "-m", "text"}, "dorv option -m is unavailable with --antigravity"},
      {{"list", "--model", "x"},
       "error: `--model` is a global flag, and global flags go before the subcommand. Run: dorv "
       "--model x list\n"},
      {{"list", "--model=x", "--json"}, "Run: dorv --model=x list --json\n"},
      {{"list", "--model", "it's"}, "Run: dorv --model 'it'\\''s' list\n"},
      // A key after a misplaced global is never echoed.
      {{"list", "--model", kKey}, "Run: dorv --model '<API_KEY>' list\n"},
      {{"settings", "set", "/a", "1"},
       "the following required arguments were not provided:\n  --reason <REASON>"},
      {{"settings", "--list", "set"}, "error: unexpected argument 'set' found"},
      {{"settings", "roots", "-x", "--reason", "r"}, "unexpected argument '-x' found"},
      {{"slay", "--all"}, "unexpected argument '--all' found"},
      {{"rebase", "anything"}, "unexpected argument 'anything' found"},
      {{"__start-cmd", "x"}, "unexpected argument 'x' found"},
      {{"wasm"}, "the following required arguments were not provided:\n  <MODULE>"},
      {{"trash", "--cross-volume"},
       "the following required arguments were not provided:\n  <PATH>..."},
      {{"log", "--fail-on-no-server"}, "--cmd <CMD>"},
      {{"list", "--origin", "MCP"}, "[possible values: cli, mcp, daemon, test, unknown]"},
      {{"list", "--origin", ""}, "invalid value '' for '--origin <ORIGIN>'"},
      {{"doctor", "--no-open"}, "the following required arguments were not provided:\n  --prompt"},
      {{"doctor", "--prompt", "--json"}, "cannot be used with"},
      {{"do", "fix", "the", "login"}, "unexpected argument 'the' found"},
      {{"__daemon"}, "--state-dir <STATE_DIR>"},
      {{"remote"},
       "Connect to an operator for consent-gated remote assistance\n\nUsage: dorv remote"},
      // Text values must be UTF-8; paths take any bytes.
      {{"--model", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--harness", "\xff"}, "invalid UTF-8"},
      {{"--help"}, "Fast CLI for running supported agent harnesses in YOLO mode\n", 0},
      {{"--version"}, "dorv 2.8.78\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto r = parse(c.words);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().render().find(c.contains), std::string::npos) << r.error().render();
    EXPECT_EQ(r.error().exit_code(), c.code);
  }
}

TEST(RootArgs, SubcommandNotesGoToStderrAndStopNothing) {
  testing::internal::CaptureStderr();
  auto r = parse({"lsit"});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(err, "[dorv] note: 'lsit' is not a subcommand; did you mean 'list'?\n");
  EXPECT_EQ(r->backend_args, Strings{"lsit"});
  // The parser's own `help` or a hidden name is never proposed.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(parse({"hepl"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The value of an agent's own flag is not taken for a mistyped subcommand.
  testing::internal::CaptureStderr();
  auto agent = parse({"-p", "hi", "--output-format", "stream-json"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(agent);
  EXPECT_NE(std::find(agent->backend_args.begin(), agent->backend_args.end(), "stream-json"),
            agent->backend_args.end());
  // After a value of dorv's own flag it still is.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(parse({"--model", "opus", "lsit"}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("'lsit' is not a subcommand"),
            std::string::npos);
}

TEST(Subcommands, HelpListsTheFiftyOneVisibleInTableOrder) {
  cli::Command root = args::root_command();
  ASSERT_EQ(root.subcommands().size(), 73u);
  std::vector<std::string> visible;
  for (const auto& s : root.subcommands())
    if (!s.is_hidden()) visible.push_back(s.name());
  EXPECT_EQ(visible.size(), 51u);
  const Strings head = {"remote", cli::kOperatorHost, "connect", "gate",  "serve", "secret",
                        "sudo",   "computer-use",     "run",     "models"};
  EXPECT_EQ(Strings(visible.begin(), visible.begin() + 10), head);
  std::string help = root.render_help();
  size_t at = 0;
  for (const auto& n : visible) {
    size_t p = help.find("\n  " + n + " ", at);
    if (p == std::string::npos) p = help.find("\n  " + n + "\n", at);
    ASSERT_NE(p, std::string::npos) << n;
    at = p + 1;
  }
  for (const char* hidden : {"secrets-mcp", "do-prompt", "statusline", "__worker", "__daemon"})
    EXPECT_EQ(help.find(std::string("\n  ") + hidden + " "), std::string::npos) << hidden;
  // Hidden options never show either.
  for (const char* o : {"--installer-app", "--daemon-state-dir", "--no-drag-drop", "--daemon "})
    EXPECT_EQ(help.find(o), std::string::npos) << o;
}

TEST(Subcommands, EveryNameIsRecognisedHiddenOrNot) {
  cli::Command root = args::root_command();
  for (const auto& sc : root.subcommands()) {
    SCOPED_TRACE(sc.name());
    auto r = parse({sc.name()});
    if (r) {
      ASSERT_TRUE(r->command || sc.name() == "run");
      continue;
    }
    // Refused for its own missing arguments or nested command, never as an unknown word.
    EXPECT_NE(r.error().kind(), cli::ErrorKind::InvalidSubcommand);
    EXPECT_NE(r.error().kind(), cli::ErrorKind::UnknownArgument) << r.error().render();
  }
}

TEST(Subcommands, NameTestIsExact) {
  EXPECT_TRUE(cli::is_command_name("remote"));
  EXPECT_TRUE(cli::is_command_name("__worker"));
  for (const char* n : {"REMOTE", "remot", "remote ", ""}) EXPECT_FALSE(cli::is_command_name(n));
  cli::ArgMatches none;
  auto r = cli::read_commands(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a subcommand is required but one was not provided");
}

TEST(Subcommands, LongHelpShowsParagraphsShortHelpTheSummary) {
  auto r = parse({"--unattended", "-h"});
  ASSERT_FALSE(r);
  std::string s = r.error().render();
  EXPECT_EQ(s.find("Claude harness only; Codex has no equivalent tool surface."),
            std::string::npos);
  auto l = parse({"--help"});
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().render().find("          Claude harness only; Codex has no equivalent tool "
                                    "surface."),
            std::string::npos);
  auto lh = parse({"list", "--help"});
  ASSERT_FALSE(lh);
  EXPECT_NE(lh.error().render().find("          - mcp: Created by the `dorv` MCP server "
                                     "(`session_start`)\n"),
            std::string::npos);
  auto sh = parse({"list", "-h"});
  ASSERT_FALSE(sh);
  // Help wraps at 100 columns; compare with runs of white space folded.
  std::string folded;
  for (char ch : sh.error().render())
    if (!(ch == ' ' || ch == '\n') || (folded.empty() || folded.back() != ' '))
      folded += (ch == '\n') ? ' ' : ch;
  EXPECT_NE(folded.find("[possible values: cli, mcp, daemon, test, unknown]"), std::string::npos);
  EXPECT_EQ(sh.error().render().find("- mcp:"), std::string::npos);
  auto g = parse({"gc", "--help"});
  ASSERT_FALSE(g);
  EXPECT_NE(
      g.error().render().find("Running `dorv gc` with no subcommand prints this help summary."),
      std::string::npos);
}

TEST(NameSets, VisibleSubcommandsAndLongSpellings) {
  cli::Command root = args::root_command();
  std::set<std::string> subs;
  args::collect_visible_subcommand_names(root.subcommands(), subs);
  args::collect_visible_subcommand_names(root.subcommands(), subs);
  EXPECT_EQ(subs.size(), 51u);
  EXPECT_TRUE(subs.count("loop"));
  EXPECT_FALSE(subs.count("__worker"));
  std::set<std::string> longs;
  args::collect_long_option_spellings(root.args(), longs);
  EXPECT_TRUE(longs.count("--antigravity"));
  EXPECT_TRUE(longs.count("--agy"));
  EXPECT_FALSE(longs.count("--no-drag-drop"));
  EXPECT_FALSE(longs.count("--daemon"));
}

TEST(Prescan, ApiKeyShapeAndWhitespacePieces) {
  EXPECT_TRUE(args::looks_like_api_key(" " + kKey + "\xC2\xA0"));
  EXPECT_FALSE(args::looks_like_api_key("sk-short"));
  EXPECT_FALSE(args::looks_like_api_key("sk-abcdefghijklmnop.rstu"));
  EXPECT_FALSE(args::looks_like_api_key("xk-abcdefghijklmnopqrstu"));
  Strings out;
  args::push_whitespace_pieces(out,
                               "  a\tb\xE3\x80\x80"
                               "c  ");
  EXPECT_EQ(out, (Strings{"a", "b", "c"}));
  EXPECT_EQ(args::shell_quote("a-b/c:d=e@f_g+h,i."), "a-b/c:d=e@f_g+h,i.");
  EXPECT_EQ(args::shell_quote(""), "''");
  EXPECT_EQ(args::shell_quote("a b"), "'a b'");
}

TEST(ParserThread, RunsOnANamedThreadWithAnEightMebibyteStack) {
  std::string name;
  size_t stack = 0;
  args::run_on_parser_thread([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_EQ(name, "dorv-arg-parser");
  EXPECT_GE(stack, args::kParserStackBytes);
  // The plain entry returns errors instead of printing them.
  auto r = args::try_parse_from_on_parser_thread({"dorv", "--bogus"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), cli::ErrorKind::UnknownArgument);
  auto h = args::try_parse_from_on_parser_thread({"dorv", "--help"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), cli::ErrorKind::DisplayHelp);
}

namespace {
// True when some subcommand level of the record was given `--dry-run` of its own.
bool local_dry_run(const cli::ArgMatches& m) {
  if (m.raw("dry_run") && m.given("dry_run")) return true;
  return m.subcommand_matches() && local_dry_run(*m.subcommand_matches());
}
}  // namespace

TEST(RootArgs, LocalDryRunShadowsTheGlobalOneAfterTheSubcommandName) {
  struct Case {
    Strings before, after;  // the same line with --dry-run before and after the name
  };
  const std::vector<Case> cases = {
      {{"--dry-run", "setup"}, {"setup", "--dry-run"}},
      {{"--dry-run", "install", "quorix"}, {"install", "quorix", "--dry-run"}},
      {{"--dry-run", "gc", "prune"}, {"gc", "prune", "--dry-run"}},
      {{"--dry-run", "gc", "purge"}, {"gc", "purge", "--dry-run"}},
      {{"--dry-run", "gc", "all"}, {"gc", "all", "--dry-run"}},
      {{"--dry-run", "sudo", "ls"}, {"sudo", "--dry-run", "ls"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.after));
    auto b = parse(c.before);
    ASSERT_TRUE(b) << b.error().render();
    EXPECT_TRUE(b->dry_run);
    EXPECT_FALSE(local_dry_run(b->command->matches));
    auto a = parse(c.after);
    ASSERT_TRUE(a) << a.error().render();
    EXPECT_FALSE(a->dry_run);
    EXPECT_TRUE(local_dry_run(a->command->matches));
  }
  // A subcommand without one of its own: the global flag, wherever it stands.
  auto l = parse({"gc", "list", "--dry-run"});
  ASSERT_TRUE(l) << l.error().render();
  EXPECT_TRUE(l->dry_run);
}

TEST(Prescan, EveryRootOptionIsInOneOfItsTwoTables) {
  // The pre-scan sorts words before the parser sees them: an option it does not know as taking
  // a value would lose its value to the backend harness.
  const auto& values = args::prescan_value_flags();
  const auto& alone = args::prescan_boolean_flags();
  auto in = [](const std::vector<std::string_view>& t, const std::string& s) {
    return std::find(t.begin(), t.end(), s) != t.end();
  };
  cli::Command root = args::root_command();
  std::size_t seen = 0;
  for (const auto& a : root.args()) {
    const auto& d = a.data();
    if (d.positional || !d.long_name) continue;
    ++seen;
    std::vector<std::string> spellings = {"--" + *d.long_name};
    for (const auto& [alias, visible] : d.aliases) spellings.push_back("--" + alias);
    for (const auto& s : spellings) {
      SCOPED_TRACE(s);
      EXPECT_TRUE(in(values, s) || in(alone, s));
      if (d.takes_value() && d.min_values > 0) {
        EXPECT_TRUE(in(values, s));
      }
      if (!d.takes_value()) {
        EXPECT_TRUE(in(alone, s));
      }
    }
  }
  EXPECT_GT(seen, 50u);
}

TEST(Subcommands, TableOrderIsTheIdOrder) {
  // command_name indexes the table by id: each row must stand at its id's place.
  cli::Command root = args::root_command();
  ASSERT_EQ(root.subcommands().size(), static_cast<std::size_t>(cli::kCommandCount));
  for (int i = 0; i < cli::kCommandCount; ++i) {
    const auto id = static_cast<cli::CommandId>(i);
    const std::string name = cli::command_name(id);
    EXPECT_EQ(root.subcommands()[static_cast<std::size_t>(i)].name(), name) << i;
    EXPECT_EQ(cli::command_id_of(name), id) << name;
  }
  EXPECT_FALSE(cli::command_id_of("Remote"));
}

// The lone version request is answered without the command tree: its text and exit code must be
// the parser's own, and any other command line still goes to the parser.
TEST(ArgsVersion, LoneRequestMatchesTheParser) {
  for (const char* word : {"--version", "-V"}) {
    SCOPED_TRACE(word);
    auto fast = args::lone_version_request({"/usr/bin/dorv", word});
    ASSERT_TRUE(fast);
    auto full = parse({word});
    ASSERT_FALSE(full);
    EXPECT_EQ(fast->render(), full.error().render());
    EXPECT_EQ(fast->exit_code(), full.error().exit_code());
    EXPECT_EQ(fast->kind(), full.error().kind());
    auto entry = args::parse_from_on_parser_thread({"dorv", word});
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().render(), full.error().render());
  }
  const std::vector<std::vector<std::string>> others = {
      {"dorv"},       {"dorv", "--version", "x"}, {"dorv", "--verbose", "--version"},
      {"dorv", "-v"}, {"dorv", "--version=1"},    {"dorv", "version"}};
  for (const auto& w : others) EXPECT_FALSE(args::lone_version_request(w)) << w.size();
}
