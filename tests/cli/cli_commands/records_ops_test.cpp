// Command lines of the gc, tools and sessions records, against their own definitions.
#include <gtest/gtest.h>

#include "cli/cli/gc_args.hpp"
#include "cli/cli/session_args.hpp"
#include "cli/cli/tool_args.hpp"
#include "harness.hpp"

namespace dorv::cli {
namespace {

using namespace dorv::cli::testing;
using EK = ErrorKind;

TEST(GcCommandTest, SubcommandsAndTheirRecords) {
  using GC = GcCommand;
  GcPruneArgs pos;
  pos.kind_pos = "worktree";
  GcPruneArgs opt;
  opt.kind = "trash";
  opt.older_than = "not-an-age";
  opt.dry_run = true;
  GcPurgeArgs purge;
  purge.yes = true;
  purge.kind_pos = "all";
  GcAllArgs all;
  all.yes = true;
  GcKeepArgs keep_remove;
  keep_remove.path = "wt";
  keep_remove.remove = true;
  GcKeepArgs keep_list;
  keep_list.list = true;
  GcBranchesArgs keep_remote;
  keep_remote.keep_remote = true;
  GcListArgs list;
  list.json = list.targets = true;
  expect_accepts<GC>(
      {
          {{"list"}, GC{GC::List{}}},
          {{"list", "--json", "--targets"}, GC{GC::List{list}}},
          {{"prune"}, GC{GC::Prune{}}},
          {{"prune", "worktree"}, GC{GC::Prune{pos}}},
          {{"prune", "--kind", "trash", "--older-than", "not-an-age", "--dry-run"},
           GC{GC::Prune{opt}}},
          {{"purge", "-y", "all"}, GC{GC::Purge{purge}}},
          {{"all", "--yes"}, GC{GC::All{all}}},
          {{"reconcile"}, GC{GC::Reconcile{}}},
          {{"keep"}, GC{GC::Keep{}}},
          {{"keep", "wt", "--remove"}, GC{GC::Keep{keep_remove}}},
          {{"keep", "--list"}, GC{GC::Keep{keep_list}}},
          {{"branches", "--keep-remote"}, GC{GC::Branches{keep_remote}}},
      },
      parse_set<GC>);
}

TEST(GcCommandTest, RefusesConflictsAndStrayWords) {
  expect_refuses<GcCommand>(
      {
          {{"list", "--targets", "--kind", "trash"}, EK::ArgumentConflict, "--kind"},
          {{"prune", "worktree", "--kind", "trash"}, EK::ArgumentConflict, "--kind"},
          {{"purge", "--kind", "trash", "tmp"}, EK::ArgumentConflict, "--kind"},
          {{"keep", "--list", "--remove"}, EK::ArgumentConflict, "--remove"},
          {{"keep", "wt", "--list"}, EK::ArgumentConflict, "--list"},
          {{"reconcile", "--json"}, EK::UnknownArgument, "--json"},
          {{"prune", "--purge"}, EK::UnknownArgument, "--purge"},
          {{"prune", "worktree", "trash"}, EK::UnknownArgument, "trash"},
          {{"prune", "--older-than"}, EK::InvalidValue, "--older-than"},
          {{"Prune"}, EK::InvalidSubcommand, "Prune"},
      },
      parse_set<GcCommand>);
}

TEST(GcCommandTest, NameTestAndHelpOrder) {
  for (const char* n : {"list", "prune", "purge", "all", "reconcile", "keep", "branches"}) {
    EXPECT_TRUE(GcCommand::has_subcommand(n)) << n;
  }
  EXPECT_FALSE(GcCommand::has_subcommand("LIST"));
  EXPECT_FALSE(GcCommand::has_subcommand("prun"));
  std::string help = set_command<GcCommand>().render_help();
  size_t at = 0;
  for (const char* n : {"list", "prune", "purge", "all", "reconcile", "keep", "branches"}) {
    size_t next = help.find(std::string("  ") + n + " ", at);
    ASSERT_NE(next, std::string::npos) << n << " out of order in:\n" << help;
    at = next;
  }
}

TEST(CiGateTest, RecordsAndLanes) {
  CiArgs ci;
  ci.job = "test-linux-x64-unit";
  ci.json = true;
  expect_accepts<CiArgs>({{{}, CiArgs{}}, {{"test-linux-x64-unit", "--json"}, ci}},
                         parse_record<CiArgs>);
  GateArgs both;
  GateArgs test;
  test.lane = GateLane::Test;
  test.repo = "../r";
  test.no_fast_fail = true;
  expect_accepts<GateArgs>({{{"both"}, both}, {{"test", "--repo", "../r", "--no-fast-fail"}, test}},
                           parse_record<GateArgs>);
  expect_refuses<GateArgs>({{{}, EK::MissingRequiredArgument, "<LANE>"},
                            {{"all"}, EK::InvalidValue, "[possible values: lint, test, both]"},
                            {{"LINT"}, EK::InvalidValue, "LINT"},
                            {{"lint", "--repo"}, EK::InvalidValue, "--repo"}},
                           parse_record<GateArgs>);
}

TEST(SymbolsCommandTest, InstallAndVerify) {
  using SC = SymbolsCommand;
  expect_accepts<SC>({{{"install"}, SC{SC::Install{}}},
                      {{"verify"}, SC{SC::Verify{false}}},
                      {{"verify", "--all"}, SC{SC::Verify{true}}}},
                     parse_set<SC>);
  expect_refuses<SC>({{{"install", "--all"}, EK::UnknownArgument, "--all"},
                      {{"verify", "--all", "--all"}, EK::ArgumentConflict, "--all"}},
                     parse_set<SC>);
  EXPECT_TRUE(SC::has_subcommand("verify"));
  EXPECT_FALSE(SC::has_subcommand("list"));
}

TEST(ToolCommandTest, RunForwardsTheRestVerbatim) {
  using TC = ToolCommand;
  auto run = [](std::string path, std::vector<std::string> args) {
    return TC{TC::Run{std::move(path), std::move(args)}};
  };
  expect_accepts<TC>(
      {
          {{"run", "github/pr_merge_watch.py", "404"}, run("github/pr_merge_watch.py", {"404"})},
          {{"run", "t.py", "--interval", "5"}, run("t.py", {"--interval", "5"})},
          {{"run", "t.py", "word", "--help"}, run("t.py", {"word", "--help"})},
          {{"run", "t.py", "--", "--help"}, run("t.py", {"--help"})},
          {{"run", "t.py", "a", "--", "-h"}, run("t.py", {"a", "--", "-h"})},
          {{"run", "t.py"}, run("t.py", {})},
      },
      parse_set<TC>);
  auto help = parse_set<TC>({"run", "t.py", "--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().kind(), EK::DisplayHelp);
  EXPECT_EQ(help.error().exit_code(), 0);
  expect_refuses<TC>({{{"run"}, EK::MissingRequiredArgument, "<REL_PATH>"},
                      {{"run", "--verbose", "t.py"}, EK::UnknownArgument, "--verbose"}},
                     parse_set<TC>);
}

TEST(ToolCommandTest, LogLedgerInfoAndList) {
  using TC = ToolCommand;
  ToolLogArgs between;
  between.between = std::vector<std::string>{"5", "9"};
  ToolLogArgs twice;
  twice.between = std::vector<std::string>{"1", "2", "3", "4"};
  twice.pid = 0;
  ToolLogArgs filters;
  filters.reference = "@build:2";
  filters.stream = "stderr";
  filters.since = "5m";
  filters.until = "1m";
  filters.grep = "panic";
  filters.head = 3;
  filters.tail = 4;
  filters.json = true;
  ToolLedgerArgs everything;
  everything.session = "everything";
  everything.tool = "build";
  ToolInfoArgs info;
  info.reference = "3";
  info.lines = 5;
  info.json = true;
  expect_accepts<TC>(
      {
          {{"log"}, TC{TC::Log{}}},
          {{"log", "--between", "5", "9"}, TC{TC::Log{between}}},
          {{"log", "--between", "1", "2", "--pid", "0", "--between", "3", "4"}, TC{TC::Log{twice}}},
          {{"log", "--stream", "stderr", "--since", "5m", "@build:2", "--until", "1m", "--grep",
            "panic", "--head", "3", "--tail", "4", "--json"},
           TC{TC::Log{filters}}},
          {{"ledger"}, TC{TC::Ledger{}}},
          {{"ledger", "--session", "everything", "--tool", "build"}, TC{TC::Ledger{everything}}},
          {{"info"}, TC{TC::Info{}}},
          {{"info", "3", "--lines", "5", "--json"}, TC{TC::Info{info}}},
          {{"list", "--long"}, TC{TC::List{false, true}}},
      },
      parse_set<TC>);
  auto log = parse_set<TC>({"log"});
  ASSERT_TRUE(log);
  EXPECT_FALSE(std::get<TC::Log>(log->value).args.between.has_value());
  expect_refuses<TC>({{{"log", "--between", "5"}, EK::InvalidValue, "--between"},
                      {{"log", "--pid", "4294967296"}, EK::ValueValidation, "--pid"},
                      {{"info", "--lines", "-1"}, EK::InvalidValue, "--lines <LINES>"},
                      {{"log", "--json", "--json"}, EK::ArgumentConflict, "--json"},
                      {{}, EK::DisplayHelpOnMissingArgumentOrSubcommand, ""}},
                     parse_set<TC>);
}

TEST(ToolCommandTest, InfoReferenceHasShortAndLongHelp) {
  Command cmd = set_command<ToolCommand>();
  const Command* info = cmd.find_subcommand("info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->render_help().find("Omit to default"), std::string::npos);
  EXPECT_NE(info->render_long_help().find(
                "N-th-most-recent\n\n          Omit to default to the most recently started "
                "invocation."),
            std::string::npos)
      << info->render_long_help();
}

TEST(TestCommandTest, RunCaptureAndStats) {
  using TC = TestCommand;
  auto run = [](std::string bucket, std::optional<std::string> target,
                std::vector<std::string> command) {
    return TC{TC::Run{TestRunArgs{std::move(bucket), std::move(target), std::move(command)}}};
  };
  TestCaptureArgs capture;
  capture.output_dir = "d";
  capture.timeout_secs = 0;
  capture.command = {"x"};
  expect_accepts<TC>(
      {
          {{"run", "--", "make", "test"}, run("unit", std::nullopt, {"make", "test"})},
          {{"run", "--bucket", "e2e", "--target", "login", "--", "npm", "test"},
           run("e2e", "login", {"npm", "test"})},
          {{"run", "--bucket", "nightly", "--", "x"}, run("nightly", std::nullopt, {"x"})},
          {{"run"}, run("unit", std::nullopt, {})},
          {{"run", "pytest", "-k", "slow"}, run("unit", std::nullopt, {"pytest", "-k", "slow"})},
          {{"run", "--bucket", "unit", "--", "pytest", "--maxfail", "1"},
           run("unit", std::nullopt, {"pytest", "--maxfail", "1"})},
          {{"run", "make", "--bucket", "e2e"},
           run("unit", std::nullopt, {"make", "--bucket", "e2e"})},
          {{"capture", "--output-dir", "d", "--timeout-secs", "0", "--", "x"},
           TC{TC::Capture{capture}}},
          {{"stats"}, TC{TC::Stats{std::nullopt, false}}},
          {{"stats", "--bucket", "unit", "--json"}, TC{TC::Stats{"unit", true}}},
      },
      parse_set<TC>);
  expect_refuses<TC>(
      {{{"capture", "--", "x"}, EK::MissingRequiredArgument, "--output-dir"},
       {{"capture", "--output-dir", "d", "--timeout-secs", "-5"},
        EK::InvalidValue,
        "--timeout-secs"},
       {{"capture", "--output-dir", "d", "--timeout-secs", "1.5"}, EK::ValueValidation, "1.5"},
       {{"run", "--bucket", "a", "--bucket", "b"}, EK::ArgumentConflict, "--bucket"}},
      parse_set<TC>);
  std::string help = set_command<TC>().render_help();
  EXPECT_NE(help.find("stats"), std::string::npos);
  EXPECT_EQ(help.find("capture"), std::string::npos) << help;
}

TEST(TopLogsTest, TopDefaultsSortAndConflicts) {
  TopArgs rss;
  rss.sort = TopSortKey::Rss;
  TopArgs zero;
  zero.limit = 0;
  TopArgs combo;
  combo.once = combo.flat = combo.json = true;
  TopArgs texts;
  texts.since = "abc";
  texts.originator = "DORV:71584";
  expect_accepts<TopArgs>({{{}, TopArgs{}},
                           {{"--sort", "rss"}, rss},
                           {{"--limit", "0"}, zero},
                           {{"--once", "--flat", "--json"}, combo},
                           {{"--since", "abc", "--originator", "DORV:71584"}, texts}},
                          parse_record<TopArgs>);
  expect_refuses<TopArgs>(
      {{{"--sort", "RSS"}, EK::InvalidValue, "[possible values: cpu, mem, rss, age]"},
       {{"--limit", "-1"}, EK::InvalidValue, "--limit <LIMIT>"},
       {{"--once", "--watch"}, EK::ArgumentConflict, "--watch"},
       {{"--watch", "--once"}, EK::ArgumentConflict, "--watch"},
       {{"--flat", "--tree"}, EK::ArgumentConflict, "--tree"}},
      parse_record<TopArgs>);
}

TEST(TopLogsTest, LogsShortFlagsAndLineCounts) {
  LogsArgs cluster;
  cluster.last = cluster.follow = true;
  cluster.lines = 100;
  LogsArgs zero;
  zero.session_id = "s1";
  zero.lines = 0;
  LogsArgs attached;
  attached.lines = 7;
  expect_accepts<LogsArgs>({{{}, LogsArgs{}},
                            {{"-l", "-f", "-n", "100"}, cluster},
                            {{"-lf", "-n", "100"}, cluster},
                            {{"s1", "-n", "0"}, zero},
                            {{"-n7"}, attached}},
                           parse_record<LogsArgs>);
  expect_refuses<LogsArgs>({{{"-l", "s1"}, EK::ArgumentConflict, ""},
                            {{"s1", "s2"}, EK::UnknownArgument, "s2"},
                            {{"-f", "-f"}, EK::ArgumentConflict, "--follow"}},
                           parse_record<LogsArgs>);
}

TEST(BoardTest, SubcommandsAndAboutText) {
  using BC = BoardCommand;
  BC::Agents agents;
  agents.parent = "p1";
  agents.active = agents.json = true;
  BC::Repos cwd;
  cwd.cwd = ".";
  expect_accepts<BoardArgs>(
      {{{"repos"}, BoardArgs{BC{BC::Repos{}}}},
       {{"repos", "--cwd", "."}, BoardArgs{BC{cwd}}},
       {{"agents", "--active", "--json", "--parent", "p1"}, BoardArgs{BC{agents}}},
       {{"release", "a1"}, BoardArgs{BC{BC::Release{"a1", false}}}},
       {{"release", ""}, BoardArgs{BC{BC::Release{"", false}}}}},
      parse_record<BoardArgs>);
  expect_refuses<BoardArgs>({{{}, EK::DisplayHelpOnMissingArgumentOrSubcommand, ""},
                             {{"release"}, EK::MissingRequiredArgument, "<ID>"},
                             {{"release", "a1", "--active"}, EK::UnknownArgument, "--active"},
                             {{"boards"}, EK::InvalidSubcommand, "boards"}},
                            parse_record<BoardArgs>);
  EXPECT_EQ(record_command<BoardArgs>().get_about(),
            "Inspect live A2A board occupancy and manage agent leases");
}

TEST(InjectTest, PositionalsDefaultsAndRepeats) {
  InjectArgs basic;
  basic.session = "sess-1";
  basic.message = "hello";
  InjectArgs max = basic;
  max.timeout = 18446744073709551615ull;
  InjectArgs combo = basic;
  combo.detach = combo.interrupt = true;
  combo.timeout = 30;
  combo.client_msg_id = "";
  combo.from = "me";
  combo.ticket = "T-1";
  expect_accepts<InjectArgs>({{{"sess-1", "hello"}, basic},
                              {{"sess-1", "hello", "--timeout", "18446744073709551615"}, max},
                              {{"--detach", "sess-1", "--timeout", "30", "hello", "--interrupt",
                                "--client-msg-id", "", "--from", "me", "--ticket", "T-1"},
                               combo}},
                             parse_record<InjectArgs>);
  InjectArgs zero = basic;
  zero.timeout = 0;
  expect_accepts<InjectArgs>({{{"sess-1", "hello", "--timeout", "0"}, zero}},
                             parse_record<InjectArgs>);
  expect_refuses<InjectArgs>(
      {{{"sess-1"}, EK::MissingRequiredArgument, "<MESSAGE>"},
       {{"sess-1", "hi", "--timeout", "18446744073709551616"}, EK::ValueValidation, "--timeout"},
       {{"sess-1", "hi", "--timeout", "1.5"}, EK::ValueValidation, "1.5"},
       {{"sess-1", "hi", "--json", "--json"}, EK::ArgumentConflict, "--json"},
       {{"sess-1", "hi", "--from", "a", "--from", "b"}, EK::ArgumentConflict, "--from"},
       {{"sess-1", "hello", "world"}, EK::UnknownArgument, "world"}},
      parse_record<InjectArgs>);
}

TEST(SessionTest, StatsNewShow) {
  using SC = SessionCommand;
  SessionNewArgs gemini;
  gemini.backend = "gemini";
  gemini.cwd = "/no/such/dir";
  gemini.safe = true;
  expect_accepts<SC>(
      {{{"stats"}, SC{SC::Stats{std::nullopt}}},
       {{"stats", "--session", ""}, SC{SC::Stats{""}}},
       {{"new"}, SC{SC::New{}}},
       {{"new", "--backend", "gemini", "--cwd", "/no/such/dir", "--safe"}, SC{SC::New{gemini}}},
       {{"show", "sess-9", "--json"}, SC{SC::Show{"sess-9", true}}}},
      parse_set<SC>);
  expect_refuses<SC>({{{"show"}, EK::MissingRequiredArgument, "<ID>"},
                      {{"stat"}, EK::InvalidSubcommand, "stat"},
                      {{}, EK::DisplayHelpOnMissingArgumentOrSubcommand, ""}},
                     parse_set<SC>);
  EXPECT_EQ(set_command<SC>().get_about(), "Subcommands under `dorv session` (#2122)");
}

TEST(ClaimTest, ReleaseTakesOnePathAndYes) {
  using CC = ClaimCommand;
  expect_accepts<CC>({{{"acquire"}, CC{CC::Acquire{}}},
                      {{"release-own"}, CC{CC::ReleaseOwn{}}},
                      {{"who"}, CC{CC::Who{}}},
                      {{"release", "../co"}, CC{CC::Release{"../co", false}}},
                      {{"release", "--yes", "x"}, CC{CC::Release{"x", true}}},
                      {{"release", "x", "--yes"}, CC{CC::Release{"x", true}}}},
                     parse_set<CC>);
  expect_refuses<CC>({{{"who", "extra"}, EK::UnknownArgument, "extra"},
                      {{"release"}, EK::MissingRequiredArgument, "<CHECKOUT>"},
                      {{"release-own", "--yes"}, EK::UnknownArgument, "--yes"},
                      {{"release", "a", "b"}, EK::UnknownArgument, "b"},
                      {{"release", "a", "--yes=1"}, EK::TooManyValues, "--yes"}},
                     parse_set<CC>);
}

TEST(DaemonTest, ActionsAndHiddenAlias) {
  using DC = DaemonCommand;
  expect_accepts<DC>({{{"api-info"}, DC{DC::ApiInfo{false}}},
                      {{"api-info", "--json"}, DC{DC::ApiInfo{true}}},
                      {{"restart"}, DC{DC::Restart{}}},
                      {{"stop"}, DC{DC::Stop{}}},
                      {{"ravelproc"}, DC{DC::Ravelproc{false}}},
                      {{"servicedef", "--json"}, DC{DC::Ravelproc{true}}},
                      {{"orphan-status", "--json"}, DC{DC::OrphanStatus{true}}}},
                     parse_set<DC>);
  expect_refuses<DC>({{{"stop", "--json"}, EK::UnknownArgument, "--json"},
                      {{"restart", "--json"}, EK::UnknownArgument, "--json"},
                      {{}, EK::DisplayHelpOnMissingArgumentOrSubcommand, ""}},
                     parse_set<DC>);
  std::string help = set_command<DC>().render_help();
  EXPECT_NE(help.find("ravelproc"), std::string::npos);
  EXPECT_EQ(help.find("servicedef"), std::string::npos) << help;
}

TEST(HiddenEntriesTest, WorkerStatuslineAndSessionHook) {
  InternalWorkerArgs worker{"/s", "sess-1", 0, "/s/specs/sess-1.json"};
  expect_accepts<InternalWorkerArgs>({{{"--state-dir", "/s", "--session-id", "sess-1",
                                        "--daemon-pid", "0", "--spec-file", "/s/specs/sess-1.json"},
                                       worker},
                                      {{"--spec-file", "/s/specs/sess-1.json", "--daemon-pid", "0",
                                        "--session-id", "sess-1", "--state-dir", "/s"},
                                       worker}},
                                     parse_record<InternalWorkerArgs>);
  expect_refuses<InternalWorkerArgs>(
      {{{}, EK::MissingRequiredArgument, "--state-dir <STATE_DIR>"},
       {{"--state-dir", "/s", "--session-id", "x", "--daemon-pid", "4294967296", "--spec-file",
         "f"},
        EK::ValueValidation,
        "--daemon-pid"},
       {{"--state-dir", "/s", "--session-id", "x", "--daemon-pid", "-1", "--spec-file", "f"},
        EK::InvalidValue,
        "--daemon-pid <DAEMON_PID>"}},
      parse_record<InternalWorkerArgs>);

  StatuslineArgs status{4294967295u, "/st", std::nullopt};
  StatuslineArgs empty_chain{1, "/st", ""};
  expect_accepts<StatuslineArgs>(
      {{{"--session-pid", "4294967295", "--state-dir", "/st"}, status},
       {{"--chain-b64", "", "--state-dir", "/st", "--session-pid", "1"}, empty_chain}},
      parse_record<StatuslineArgs>);
  expect_refuses<StatuslineArgs>(
      {{{"--session-pid", "4294967296", "--state-dir", "/st"},
        EK::ValueValidation,
        "--session-pid"},
       {{"--session-pid", "1"}, EK::MissingRequiredArgument, "--state-dir"}},
      parse_record<StatuslineArgs>);

  SessionHookArgs hook{"Whatever", "unified", "/st", std::nullopt};
  expect_accepts<SessionHookArgs>(
      {{{"--event", "Whatever", "--route", "unified", "--state-dir", "/st"}, hook}},
      parse_record<SessionHookArgs>);
  expect_refuses<SessionHookArgs>(
      {{{"--event", "SessionStart", "--state-dir", "/st"}, EK::MissingRequiredArgument, "--route"}},
      parse_record<SessionHookArgs>);
}

}  // namespace
}  // namespace dorv::cli
