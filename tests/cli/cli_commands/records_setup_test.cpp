// Command lines of the setup, provider and gateway records, against their own definitions.
#include <gtest/gtest.h>

#include "cli/cli/auth_args.hpp"
#include "cli/cli/nested_sets.hpp"
#include "cli/cli/secret_args.hpp"
#include "cli/cli/serve_seam_args.hpp"
#include "cli/cli/setup_args.hpp"
#include "cli/cli/work_args.hpp"
#include "harness.hpp"

namespace dorv::cli {
namespace {

using namespace dorv::cli::testing;
using settings::SetupChoice;
using EK = ErrorKind;

constexpr const char* kSetupProviderError =
    "expected one of claude, codex, openrouter, antigravity (got ";

TEST(SetupArgsTest, ParsesProductFlagsAndProviderNames) {
  auto setup = [](auto fill) {
    SetupArgs a;
    fill(a);
    return a;
  };
  expect_accepts<SetupArgs>(
      {
          {{}, SetupArgs{}},
          {{"quorix", "--check"}, setup([](auto& a) {
             a.product = "quorix";
             a.check = true;
           })},
          {{"--provider", "AGY"}, setup([](auto& a) { a.provider = SetupChoice::Antigravity; })},
          {{"--provider", "Antigravity"},
           setup([](auto& a) { a.provider = SetupChoice::Antigravity; })},
          {{"--provider", "OpenRouter"},
           setup([](auto& a) { a.provider = SetupChoice::Openrouter; })},
          {{"-y", "--provider", "codex"}, setup([](auto& a) {
             a.yes = true;
             a.provider = SetupChoice::Codex;
           })},
          {{"--dry-run", "--write-profile", "--import-quorix"}, setup([](auto& a) {
             a.dry_run = true;
             a.write_profile = true;
             a.import_quorix = true;
           })},
      },
      parse_record<SetupArgs>);
}

TEST(SetupArgsTest, RefusesUnknownProvidersAndCheckWithActions) {
  expect_refuses<SetupArgs>(
      {
          {{"--provider", "deepseek"},
           EK::ValueValidation,
           std::string(kSetupProviderError) + "deepseek)"},
          {{"--provider", "kimi"}, EK::ValueValidation, std::string(kSetupProviderError) + "kimi)"},
          {{"--provider", ""}, EK::ValueValidation, std::string(kSetupProviderError) + ")"},
          {{"--provider", " claude"}, EK::ValueValidation, kSetupProviderError},
          {{"--provider", "clau\xFF"}, EK::InvalidUtf8, ""},
          {{"--check", "-y"}, EK::ArgumentConflict, "--check"},
          {{"--dry-run", "--check"}, EK::ArgumentConflict, "--dry-run"},
          {{"--check", "--provider", "codex"}, EK::ArgumentConflict, "--provider"},
          {{"--check", "--write-profile"}, EK::ArgumentConflict, "--write-profile"},
          {{"--import-quorix", "--check"}, EK::ArgumentConflict, "--import-quorix"},
      },
      parse_record<SetupArgs>);
}

TEST(InstallArgsTest, ParsesPathsRefAndOwnVersionOption) {
  InstallArgs both;
  both.product = "quorix";
  both.dir = "a";
  both.product_dir = "b";
  InstallArgs version;
  version.product = "quorix";
  version.version = "1.2.3";
  InstallArgs flags;
  flags.product = "orbek";
  flags.dry_run = flags.yes = flags.no_configure = flags.configure_only =
      flags.migrate_credentials = true;
  flags.reference = "main";
  expect_accepts<InstallArgs>(
      {
          {{"quorix", "--dir", "a", "--target", "b"}, both},
          {{"quorix", "--version", "1.2.3"}, version},
          {{"--ref", "main", "-y", "--dry-run", "orbek", "--no-configure", "--configure-only",
            "--migrate-credentials"},
           flags},
      },
      parse_record<InstallArgs>);
  auto r = parse_record<InstallArgs>({"quorix"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->passthrough.empty());
}

TEST(InstallArgsTest, RequiresProduct) {
  expect_refuses<InstallArgs>({{{}, EK::MissingRequiredArgument, "<PRODUCT>"},
                               {{"--dry-run"}, EK::MissingRequiredArgument, "<PRODUCT>"}},
                              parse_record<InstallArgs>);
}

TEST(OptimizeArgsTest, DefaultsAliasAndOptionalBooleans) {
  OptimizeArgs no_install;
  no_install.install_wendl = false;
  OptimizeArgs no_shims;
  no_shims.use_wendl_shims = false;
  OptimizeArgs global;
  global.global = true;
  global.wendl_version = "1.0";
  expect_accepts<OptimizeArgs>(
      {
          {{}, OptimizeArgs{}},
          {{"wendl"}, OptimizeArgs{}},
          {{"rust", "--install-wendl"}, OptimizeArgs{}},
          {{"--install-wendl=false"}, no_install},
          {{"--install-wendl", "false"}, no_install},
          {{"--use-wendl-shims", "false"}, no_shims},
          {{"--use-wendl-shims=true"}, OptimizeArgs{}},
          {{"--global", "--wendl-version", "1.0"}, global},
      },
      parse_record<OptimizeArgs>);
}

TEST(OptimizeArgsTest, RefusesCaseVariantsBadBooleansAndBothScopes) {
  expect_refuses<OptimizeArgs>(
      {
          {{"Rust"}, EK::InvalidValue, "Rust"},
          {{"python"}, EK::InvalidValue, "[possible values: rust]"},
          // The word after an optional-value option is its value, so `rust` is not a boolean.
          {{"--install-wendl", "rust"}, EK::InvalidValue, "rust"},
          {{"--use-wendl-shims=yes"}, EK::InvalidValue, "yes"},
          {{"--global", "--repo"}, EK::ArgumentConflict, "--repo"},
      },
      parse_record<OptimizeArgs>);
}

TEST(VideoArgsTest, DirAndExclusiveModes) {
  VideoArgs clips;
  clips.dir = "clips";
  VideoArgs path;
  path.path = true;
  expect_accepts<VideoArgs>({{{}, VideoArgs{}}, {{"clips"}, clips}, {{"--path"}, path}},
                            parse_record<VideoArgs>);
  expect_refuses<VideoArgs>({{{"--update", "--path"}, EK::ArgumentConflict, "--path"},
                             {{"a", "b"}, EK::UnknownArgument, "b"}},
                            parse_record<VideoArgs>);
}

TEST(LoopArgsTest, CountsRangesAndTexts) {
  LoopArgs counted;
  counted.task = "fix-the-build";
  counted.loop_count = 3;
  counted.min_iterations = 2;
  LoopArgs zero;
  zero.loop_count = 0;
  LoopArgs marker;
  marker.no_done = true;
  LoopArgs texts;
  texts.repeat = "5m";
  texts.interval = "30s";
  texts.message = "next";
  texts.config = "loop.json";
  texts.done = "marker.md";
  texts.refresh = true;
  expect_accepts<LoopArgs>(
      {
          {{}, LoopArgs{}},
          {{"fix-the-build", "--loop-count", "3", "--min-iterations", "2"}, counted},
          {{"--loop-count", "0"}, zero},
          {{"--no-done-marker"}, marker},
          {{"--no-done"}, marker},
          {{"--repeat", "5m", "--interval", "30s", "--message", "next", "--config", "loop.json",
            "--done", "marker.md", "--refresh"},
           texts},
      },
      parse_record<LoopArgs>);
}

TEST(LoopArgsTest, HelpKeepsTheOldMarkerSpellingOut) {
  std::string help = record_command<LoopArgs>().render_help();
  EXPECT_NE(help.find("--no-done"), std::string::npos);
  EXPECT_EQ(help.find("--no-done-marker"), std::string::npos) << help;
  EXPECT_NE(help.find("[default: 50]"), std::string::npos) << help;
}

TEST(LoopArgsTest, RefusesOutOfRangeCountsAndDoneConflicts) {
  expect_refuses<LoopArgs>(
      {
          {{"--min-iterations", "0"}, EK::ValueValidation, "--min-iterations"},
          {{"--loop-count", "4294967296"}, EK::ValueValidation, "--loop-count"},
          {{"--loop-count", "-1"},
           EK::InvalidValue,
           "a value is required for '--loop-count <LOOP_COUNT>'"},
          {{"--loop-count", "many"}, EK::ValueValidation, "many"},
          {{"--no-done", "--done", "marker.md"}, EK::ArgumentConflict, "--done"},
          {{"--done", "m", "--no-done-marker"}, EK::ArgumentConflict, "--done"},
      },
      parse_record<LoopArgs>);
}

TEST(SetSoulArgsTest, ModesCombineOnlyWithOrgRefAndJson) {
  SetSoulArgs show_json;
  show_json.show = show_json.json = true;
  SetSoulArgs org_clear;
  org_clear.org = "some-org";
  org_clear.clear = true;
  SetSoulArgs auto_off;
  auto_off.auto_org = false;
  SetSoulArgs ref_source;
  ref_source.git_ref = "main";
  ref_source.source = "some/source";
  expect_accepts<SetSoulArgs>({{{}, SetSoulArgs{}},
                               {{"--show", "--json"}, show_json},
                               {{"--org", "some-org", "--clear"}, org_clear},
                               {{"--auto-org", "false"}, auto_off},
                               {{"--ref", "main", "some/source"}, ref_source}},
                              parse_record<SetSoulArgs>);
  expect_refuses<SetSoulArgs>(
      {
          {{"--show", "--clear"}, EK::ArgumentConflict, "--clear"},
          {{"some/source", "--refresh"}, EK::ArgumentConflict, "--refresh"},
          {{"--refresh", "--auto-org", "true"}, EK::ArgumentConflict, "--auto-org"},
          {{"--clear", "src"}, EK::ArgumentConflict, "--clear"},
          {{"--auto-org", "yes"}, EK::InvalidValue, "yes"},
          {{"--auto-org"}, EK::InvalidValue, "--auto-org"},
          {{"--git-ref", "main"}, EK::UnknownArgument, "--git-ref"},
      },
      parse_record<SetSoulArgs>);
}

TEST(WorkflowArgsTest, ScriptIsRequiredAndOptionsHaveTheirOwnSpellings) {
  WorkflowArgs flow;
  flow.script = "flow.js";
  flow.args_json = "3";
  flow.resume = true;
  expect_accepts<WorkflowArgs>({{{"flow.js", "--args", "3", "--reuse"}, flow}},
                               parse_record<WorkflowArgs>);
  expect_refuses<WorkflowArgs>({{{}, EK::MissingRequiredArgument, "<SCRIPT>"},
                                {{"flow.js", "--resume"}, EK::UnknownArgument, "--resume"}},
                               parse_record<WorkflowArgs>);
}

TEST(NestedSetsTest, RemoteComputerUseAndModels) {
  auto remote = parse_set<RemoteCommand>({"connect"});
  ASSERT_TRUE(remote) << remote.error().render();
  EXPECT_EQ(std::get<RemoteCommand::Connect>(remote->value).host, kOperatorHost);
  remote = parse_set<RemoteCommand>({"connect", "https://ops.example"});
  ASSERT_TRUE(remote);
  EXPECT_EQ(std::get<RemoteCommand::Connect>(remote->value).host, "https://ops.example");

  using CU = ComputerUsageCommand;
  expect_accepts<CU>({{{"status"}, CU{CU::Status{false}}},
                      {{"status", "--json"}, CU{CU::Status{true}}},
                      {{"install"}, CU{CU::Install{}}},
                      {{"doctor"}, CU{CU::Doctor{}}},
                      {{"grant"}, CU{CU::Grant{}}},
                      {{"mcp"}, CU{CU::Mcp{}}},
                      {{"mcp-snapshot"}, CU{CU::McpSnapshot{}}}},
                     parse_set<CU>);
  expect_refuses<CU>({{{"install", "--json"}, EK::UnknownArgument, "--json"},
                      {{"Status"}, EK::InvalidSubcommand, "Status"}},
                     parse_set<CU>);

  expect_accepts<ModelsCommand>(
      {{{"cheapest", "--json"}, ModelsCommand{ModelsCommand::Cheapest{true}}}},
      parse_set<ModelsCommand>);
}

TEST(NestedSetsTest, HiddenComputerUseActionsStayOutOfHelp) {
  std::string help = set_command<ComputerUsageCommand>().render_help();
  for (const char* shown : {"status", "install", "doctor", "grant"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(help.find("mcp"), std::string::npos) << help;
}

TEST(NestedSetsTest, ConfigAndExtern) {
  using CC = ConfigCommand;
  expect_accepts<CC>(
      {{{"show"}, CC{CC::Show{false}}},
       {{"show", "--json"}, CC{CC::Show{true}}},
       {{"set", "context.quorix.enabled=true"}, CC{CC::Set{"context.quorix.enabled=true"}}},
       {{"edit", "--local", "--editor", "code --wait"}, CC{CC::Edit{true, "code --wait"}}},
       {{"edit"}, CC{CC::Edit{false, std::nullopt}}}},
      parse_set<CC>);
  expect_refuses<CC>({{{"set"}, EK::MissingRequiredArgument, "<ASSIGNMENT>"},
                      {{"show", "--json=true"}, EK::TooManyValues, "--json"}},
                     parse_set<CC>);
  EXPECT_TRUE(CC::has_subcommand("edit"));
  EXPECT_FALSE(CC::has_subcommand("Edit"));
  EXPECT_FALSE(CC::has_subcommand("trust"));

  using EC = ExternCommand;
  expect_accepts<EC>({{{"trust"}, EC{EC::Trust{ExternTrustArgs{}}}},
                      {{"trust", "--list", "--revoke", "vendor"},
                       EC{EC::Trust{ExternTrustArgs{"vendor", true, true}}}}},
                     parse_set<EC>);
  EXPECT_TRUE(EC::has_subcommand("trust"));
  EXPECT_FALSE(EC::has_subcommand("set"));
}

TEST(NestedSetsTest, ExternTrustLongHelpHasTwoParagraphs) {
  Command cmd = set_command<ExternCommand>();
  const Command* trust = cmd.find_subcommand("trust");
  ASSERT_NE(trust, nullptr);
  EXPECT_EQ(trust->get_about(), "Trust an extern checkout so its own hooks fire for its files");
  EXPECT_NE(trust->render_long_help().find(
                "files.\n\nThe allow entry is recorded in the parent's gitignored "
                "`.dorv/settings.local.json`"),
            std::string::npos)
      << trust->render_long_help();
}

TEST(NestedSetsTest, ReadingForeignOrMissingNestedCommands) {
  // A parse result that did not come from these definitions: no nested command, or a foreign one.
  Command bare("t");
  auto m = try_get_matches(bare, {"t"});
  ASSERT_TRUE(m);
  auto missing = ConfigCommand::from_arg_matches(*m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "a subcommand is required but one was not provided");

  Command foreign("t");
  foreign.subcommand(Command("roots"));
  m = try_get_matches(foreign, {"t", "roots"});
  ASSERT_TRUE(m);
  auto bad = ConfigCommand::from_arg_matches(*m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the subcommand 'roots' wasn't recognized");
  EXPECT_EQ(bad.error().kind(), EK::InvalidSubcommand);
}

Options options_with(auto fill) {
  Options o;
  o.title = "GitHub token for acme.example";
  o.label = "Needed to push; find it under Settings";
  fill(o);
  return o;
}

std::vector<std::string> prompt(std::vector<std::string> rest) {
  std::vector<std::string> w = {"--title", "GitHub token for acme.example", "--label",
                                "Needed to push; find it under Settings"};
  w.insert(w.end(), rest.begin(), rest.end());
  return w;
}

TEST(SecretOptionsTest, OneSinkAndItsValues) {
  expect_accepts<Options>(
      {
          {prompt({"--to-file", "out"}), options_with([](auto& o) { o.to_file = "out"; })},
          {prompt({"--vault", "kimi"}),
           options_with([](auto& o) { o.vault = VaultProvider::Kimi; })},
          {prompt({"--to-keyring", "svc", "alice"}), options_with([](auto& o) {
             o.to_keyring = {"svc", "alice"};
           })},
          {prompt({"--to-keyring", "svc", "alice", "--to-keyring", "svc2", "bob"}),
           options_with([](auto& o) {
             o.to_keyring = {"svc", "alice", "svc2", "bob"};
           })},
          // Everything after --to-command is the command, option-like words included.
          {prompt({"--to-command", "gh", "auth", "login", "--with-token", "--title", "x"}),
           options_with([](auto& o) {
             o.to_command = {"gh", "auth", "login", "--with-token", "--title", "x"};
           })},
          {prompt({"--internal-vault-stdin", "--vault", "openrouter"}), options_with([](auto& o) {
             o.internal_vault_stdin = true;
             o.vault = VaultProvider::Openrouter;
           })},
          {prompt({"--hint", "ghp_...", "--multiline", "--dry-run", "--vault", "deepseek"}),
           options_with([](auto& o) {
             o.hint = "ghp_...";
             o.multiline = o.dry_run = true;
             o.vault = VaultProvider::Deepseek;
           })},
      },
      parse_record<Options>);
}

TEST(SecretOptionsTest, TitleAndLabelAreTrimmedAndMessageIsTheLabel) {
  auto r = parse_record<Options>({"--title", "  GitHub token for acme.example ", "--message",
                                  " Needed to push; find it under Settings\t", "--vault", "kimi"});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->title, "GitHub token for acme.example");
  EXPECT_EQ(r->label, "Needed to push; find it under Settings");
  EXPECT_FALSE(r->elevation);
}

TEST(SecretOptionsTest, RefusesGenericPromptsSinkMistakesAndBadPatterns) {
  const std::string generic(
      "Supply a specific credential and service/host in --title, and explain why it is needed and "
      "where to find it in --label (or --message); generic credential prompts are unsafe.");
  const std::string label = "Needed to push; find it under Settings";
  expect_refuses<Options>(
      {
          {{"--title", "API key", "--label", label, "--vault", "kimi"},
           EK::ValueValidation,
           generic},
          {{"--title", "Please ENTER your Api KEY", "--label", label, "--vault", "kimi"},
           EK::ValueValidation,
           generic},
          {{"--title", "", "--label", label, "--vault", "kimi"}, EK::ValueValidation, generic},
          {{"--title", "GitHub \xFF token", "--label", label, "--vault", "kimi"},
           EK::InvalidUtf8,
           ""},
          {{"--title", "GitHub token", "--label", "enter the value here", "--vault", "kimi"},
           EK::ValueValidation,
           generic},
          {prompt({"--to-file", "out", "--vault", "kimi"}), EK::ArgumentConflict,
           "the argument '--to-file <PATH>' cannot be used with '--vault <VAULT>'"},
          {prompt({"--to-keyring", "s", "u", "--vault", "kimi"}), EK::ArgumentConflict,
           "the argument '--to-keyring <SERVICE> <USER>' cannot be used with '--vault <VAULT>'"},
          {prompt({"--vault", "kimi", "--to-command", "cat"}), EK::ArgumentConflict,
           "the argument '--vault <VAULT>' cannot be used with '--to-command <COMMAND>...'"},
          {prompt({}), EK::MissingRequiredArgument,
           "<--to-file <PATH>|--vault <VAULT>|--to-command <COMMAND>...|--to-keyring <SERVICE> "
           "<USER>>"},
          {prompt({"--to-keyring", "svc"}), EK::InvalidValue, "--to-keyring"},
          {prompt({"--vault", "claude"}), EK::InvalidValue,
           "[possible values: deepseek, kimi, openrouter]"},
          {prompt({"--internal-vault-stdin", "--to-file", "x"}), EK::MissingRequiredArgument,
           "--vault"},
          {prompt({"--internal-vault-stdin", "--vault", "kimi", "--dry-run"}), EK::ArgumentConflict,
           ""},
          {prompt({"--pattern", "(ab", "--vault", "kimi"}), EK::ValueValidation, "--pattern"},
          {{"--label", label, "--vault", "kimi"}, EK::MissingRequiredArgument, "--title"},
      },
      parse_record<Options>);
}

TEST(SecretOptionsTest, PatternMatchesTheWholeValue) {
  auto r = parse_record<Options>(prompt({"--pattern", "[0-9]+", "--vault", "kimi"}));
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_TRUE(r->pattern);
  EXPECT_EQ(r->pattern->source, "[0-9]+");
  EXPECT_TRUE(r->pattern->matches("123"));
  EXPECT_FALSE(r->pattern->matches("12a"));
  EXPECT_FALSE(r->pattern->matches("a123"));
  // An alternation stays inside the anchors.
  auto alt = compile_prompt_pattern("ab|cd");
  ASSERT_TRUE(alt);
  EXPECT_TRUE(alt->matches("cd"));
  EXPECT_FALSE(alt->matches("abcd"));
  // Extended mode, ending inside a comment.
  auto ext = compile_prompt_pattern("(?x) [a-z]+  # lower-case letters");
  ASSERT_TRUE(ext) << ext.error().message();
  EXPECT_TRUE(ext->matches("abc"));
  EXPECT_FALSE(ext->matches("abc1"));
}

TEST(SecretOptionsTest, PersonalityCommandCarriesOnlyOptions) {
  Command cmd = secret_options::command();
  EXPECT_EQ(cmd.name(), "dorv");
  EXPECT_EQ(cmd.get_about(), "Public options shared by `dorv secret` and its multicall alias");
  EXPECT_TRUE(cmd.subcommands().empty());
  std::string help = cmd.render_help();
  EXPECT_EQ(help.find("--internal-vault-stdin"), std::string::npos) << help;
  EXPECT_NE(help.find("pask\u2019s native keyring"), std::string::npos) << help;
  auto m = try_get_matches(cmd, {"dorv-secret", "--title", "GitHub token for acme.example",
                                 "--label", "Needed to push", "--vault", "kimi"});
  ASSERT_TRUE(m) << m.error().render();
  auto o = secret_options::from_arg_matches(*m);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->vault, VaultProvider::Kimi);
  Error e = secret_options::format_error(Error::missing_required("title"));
  EXPECT_NE(e.render().find("the following required argument was not provided: title"),
            std::string::npos);
  EXPECT_NE(e.render().find("Usage: dorv"), std::string::npos) << e.render();
}

TEST(SudoOptionsTest, CommandTakesTheRestOfTheLine) {
  SudoOptions who;
  who.command = {"-u", "root", "whoami"};
  SudoOptions audit;
  audit.reason = "audit";
  audit.command = {"ls", "-la"};
  SudoOptions forget;
  forget.forget = true;
  SudoOptions leader;
  leader.internal_leader = "/run/s.sock";
  leader.internal_window = 600;
  SudoOptions message;
  message.reason = "why";
  message.dry_run = true;
  message.command = {"id", "--reason", "x"};
  expect_accepts<SudoOptions>(
      {
          {{"-u", "root", "whoami"}, who},
          {{"--reason", "audit", "ls", "-la"}, audit},
          {{"--forget"}, forget},
          {{"--internal-leader", "/run/s.sock", "--internal-window", "600"}, leader},
          {{"--message", "why", "--dry-run", "id", "--reason", "x"}, message},
      },
      parse_record<SudoOptions>);
  expect_refuses<SudoOptions>(
      {
          {{}, EK::MissingRequiredArgument, "<COMMAND>..."},
          {{"--forget", "--dry-run"}, EK::ArgumentConflict, ""},
          {{"--internal-window", "-5", "--forget"}, EK::InvalidValue, "--internal-window"},
          {{"--internal-window", "1.5", "--forget"}, EK::ValueValidation, "1.5"},
      },
      parse_record<SudoOptions>);
}

TEST(SudoOptionsTest, HelpHidesInternalOptionsAndLongHelpExplainsStdin) {
  Command cmd = record_command<SudoOptions>();
  EXPECT_EQ(cmd.render_help().find("--internal-leader"), std::string::npos);
  std::string long_help = cmd.render_long_help();
  EXPECT_NE(long_help.find("such as `-u USER`.\n"), std::string::npos) << long_help;
  EXPECT_NE(long_help.find("Pass sudo's own `-T`/`--command-timeout`"), std::string::npos);
}

TEST(AuthCommandTest, ActionsAndProviders) {
  using AC = AuthCommand;
  expect_accepts<AC>(
      {
          {{"status"}, AC{AC::Status{std::nullopt, false}}},
          {{"status", "kimi", "--json"}, AC{AC::Status{AuthProvider::Kimi, true}}},
          {{"status", "--json", "kimi"}, AC{AC::Status{AuthProvider::Kimi, true}}},
          {{"logout", "openrouter"}, AC{AC::Logout{AuthProvider::Openrouter, false}}},
          {{"login", "codex"}, AC{AC::Login{AuthLoginArgs{AuthProvider::Codex, false, false}}}},
          {{"login", "codex", "--acknowledge-experimental", "--no-browser"},
           AC{AC::Login{AuthLoginArgs{AuthProvider::Codex, true, true}}}},
          {{"login", "claude"}, AC{AC::Login{AuthLoginArgs{AuthProvider::Claude, false, false}}}},
          {{"logout", "claude", "--json"}, AC{AC::Logout{AuthProvider::Claude, true}}},
      },
      parse_set<AC>);
  expect_refuses<AC>(
      {
          {{"logout"}, EK::MissingRequiredArgument, "<PROVIDER>"},
          {{"login"}, EK::MissingRequiredArgument, "<PROVIDER>"},
          {{"login", "Codex"},
           EK::InvalidValue,
           "[possible values: codex, deepseek, kimi, openrouter, claude]"},
          {{"signin", "kimi"}, EK::InvalidSubcommand, "signin"},
      },
      parse_set<AC>);
  EXPECT_TRUE(AC::has_subcommand("logout"));
  EXPECT_FALSE(AC::has_subcommand("LOGIN"));
}

TEST(AuthCommandTest, DeprecatedAliases) {
  using CA = CodexAuthCommand;
  expect_accepts<CA>({{{"status", "--json"}, CA{CA::Status{true}}},
                      {{"login", "--no-browser"}, CA{CA::Login{false, true}}},
                      {{"logout"}, CA{CA::Logout{false}}}},
                     parse_set<CA>);
  using PA = ProviderAuthCommand;
  expect_accepts<PA>({{{"login"}, PA{PA::Login{}}}, {{"status", "--json"}, PA{PA::Status{true}}}},
                     parse_set<PA>);
  expect_refuses<PA>({{{"login", "--json"}, EK::UnknownArgument, "--json"},
                      {{}, EK::DisplayHelpOnMissingArgumentOrSubcommand, ""}},
                     parse_set<PA>);
}

TEST(DeviceLoginSeamsTest, EndpointsComeInPairsAndBoundsAreUnsigned) {
  InternalXaiDeviceLoginArgs xai;
  xai.device_endpoint = "https://d.example";
  xai.token_endpoint = "https://t.example";
  xai.interval_ms = 250;
  xai.max_poll_ms = 0;
  expect_accepts<InternalXaiDeviceLoginArgs>(
      {{{}, InternalXaiDeviceLoginArgs{}},
       {{"--device-endpoint", "https://d.example", "--token-endpoint", "https://t.example",
         "--interval-ms", "+250", "--max-poll-ms", "0"},
        xai}},
      parse_record<InternalXaiDeviceLoginArgs>);
  expect_refuses<InternalXaiDeviceLoginArgs>(
      {{{"--device-endpoint", "x"}, EK::MissingRequiredArgument, "--token-endpoint"},
       {{"--token-endpoint", "x"}, EK::MissingRequiredArgument, "--device-endpoint"},
       {{"--interval-ms", "-1"}, EK::InvalidValue, "--interval-ms"},
       {{"--interval-ms", "1.5"}, EK::ValueValidation, "1.5"},
       {{"--domain", "ai"}, EK::UnknownArgument, "--domain"}},
      parse_record<InternalXaiDeviceLoginArgs>);

  KimiDeviceLoginArgs kimi;
  kimi.domain = "moon";
  kimi.refresh_stored = true;
  expect_accepts<KimiDeviceLoginArgs>(
      {{{}, KimiDeviceLoginArgs{}}, {{"--domain", "moon", "--refresh-stored"}, kimi}},
      parse_record<KimiDeviceLoginArgs>);
  expect_refuses<KimiDeviceLoginArgs>({{{"--status"}, EK::UnknownArgument, "--status"},
                                       {{"--discovery-url", "u"}, EK::UnknownArgument, ""}},
                                      parse_record<KimiDeviceLoginArgs>);

  MetaDeviceLoginArgs meta;
  meta.status = true;
  meta.device_endpoint = "d";
  meta.token_endpoint = "t";
  meta.mint_url = "m";
  expect_accepts<MetaDeviceLoginArgs>(
      {{{"--status", "--device-endpoint", "d", "--token-endpoint", "t", "--mint-url", "m"}, meta}},
      parse_record<MetaDeviceLoginArgs>);
  expect_refuses<MetaDeviceLoginArgs>({{{"--refresh-stored"}, EK::UnknownArgument, ""}},
                                      parse_record<MetaDeviceLoginArgs>);
}

TEST(ServeArgsTest, NeedsOneUpstreamAndAPort) {
  ServeArgs codex;
  codex.codex = true;
  ServeArgs kimi0;
  kimi0.kimi = true;
  kimi0.port = 0;
  ServeArgs top;
  top.claude = true;
  top.port = 65535;
  ServeArgs all;
  all.claude = all.codex = all.openrouter = all.deepseek = all.kimi = true;
  expect_accepts<ServeArgs>(
      {{{"--codex"}, codex},
       {{"--kimi", "--port", "0"}, kimi0},
       {{"--claude", "--port", "65535"}, top},
       {{"--claude", "--codex", "--openrouter", "--deepseek", "--kimi"}, all}},
      parse_record<ServeArgs>);
  expect_refuses<ServeArgs>(
      {{{}, EK::MissingRequiredArgument, "--claude"},
       {{"--port", "1"}, EK::MissingRequiredArgument, "--claude"},
       {{"--claude", "--port", "65536"}, EK::ValueValidation, "--port <PORT>"},
       {{"--claude", "--port", "-1"}, EK::InvalidValue, "--port <PORT>"},
       {{"--claude=yes"}, EK::TooManyValues, "--claude"},
       {{"--claude", "--port"}, EK::InvalidValue, "--port"}},
      parse_record<ServeArgs>);
}

TEST(PayloadRulesArgsTest, DefaultsHeadersAndRuleSources) {
  PayloadRulesArgs headers;
  headers.headers = {"X-A: 1, 2", "X-B: 3"};
  PayloadRulesArgs from;
  from.from_protocol = "";
  from.rules = "r.json";
  from.model = "m";
  from.protocol = "openai";
  expect_accepts<PayloadRulesArgs>(
      {{{}, PayloadRulesArgs{}},
       {{"--header", "X-A: 1, 2", "--header", "X-B: 3"}, headers},
       {{"--rules", "r.json", "--model", "m", "--protocol", "openai", "--from-protocol", ""},
        from}},
      parse_record<PayloadRulesArgs>);
  expect_refuses<PayloadRulesArgs>(
      {{{"--rules", "a", "--settings-file", "b"}, EK::ArgumentConflict, "--settings-file"},
       {{"--header"}, EK::InvalidValue, "--header"}},
      parse_record<PayloadRulesArgs>);
}

TEST(TranslatorSeamsTest, StreamAndHttpNeedTheResponseDirection) {
  OpenAiTranslateLayout all{true, true, "m1", true};
  InternalOpenAiChatTranslateArgs chat_all;
  static_cast<OpenAiTranslateLayout&>(chat_all) = all;
  expect_accepts<InternalOpenAiChatTranslateArgs>(
      {{{}, InternalOpenAiChatTranslateArgs{}},
       {{"--response", "--stream", "--http", "--for-model", "m1"}, chat_all}},
      parse_record<InternalOpenAiChatTranslateArgs>);

  auto refuses_lone_flags = [](auto parse) {
    using R = typename decltype(parse(std::vector<std::string>{}))::value_type;
    expect_refuses<R>({{{"--http"}, EK::MissingRequiredArgument, "--response"}}, parse);
    auto ok = parse({"--http", "--response"});
    EXPECT_TRUE(ok && ok->http && ok->response);
  };
  refuses_lone_flags(parse_record<InternalOpenAiChatTranslateArgs>);
  refuses_lone_flags(parse_record<InternalOpenAiResponsesTranslateArgs>);
  refuses_lone_flags(parse_record<InternalOpenAiCompletionsTranslateArgs>);
  refuses_lone_flags(parse_record<InternalClaudeGeminiTranslateArgs>);
  refuses_lone_flags(parse_record<InternalGeminiClientTranslateArgs>);

  for (auto parse : {parse_record<InternalOpenAiChatTranslateArgs>}) {
    EXPECT_FALSE(parse({"--stream"}));
    auto for_model = parse({"--for-model", "m"});
    EXPECT_TRUE(for_model && for_model->for_model == "m" && !for_model->response);
  }
  EXPECT_FALSE(parse_record<InternalOpenAiResponsesTranslateArgs>({"--stream"}));
  EXPECT_FALSE(parse_record<InternalOpenAiCompletionsTranslateArgs>({"--stream"}));
  EXPECT_FALSE(parse_record<InternalClaudeGeminiTranslateArgs>({"--stream"}));
  auto client = parse_record<InternalGeminiClientTranslateArgs>({"--stream"});
  ASSERT_TRUE(client) << client.error().render();
  EXPECT_TRUE(client->stream);
  EXPECT_FALSE(client->response);
  for (auto words : {std::vector<std::string>{"--model", "g"},
                     std::vector<std::string>{"--model", "g", "--response"}}) {
    auto cg = parse_record<InternalClaudeGeminiTranslateArgs>(words);
    ASSERT_TRUE(cg);
    EXPECT_EQ(cg->model, "g");
  }
}

}  // namespace
}  // namespace dorv::cli
