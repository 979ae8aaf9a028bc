// The records as the root command carries them: each subcommand reaches its record through the
// subcommand table, the global --dry-run and a subcommand's own --dry-run, and near misses.
#include <gtest/gtest.h>

#include <any>

#include "cli/args/args.hpp"
#include "cli/cli/auth_args.hpp"
#include "cli/cli/gc_args.hpp"
#include "cli/cli/nested_sets.hpp"
#include "cli/cli/secret_args.hpp"
#include "cli/cli/session_args.hpp"
#include "cli/cli/setup_args.hpp"
#include "cli/cli/tool_args.hpp"
#include "harness.hpp"

namespace dorv::cli {
namespace {

using dorv::cli::testing::joined;

// Puts the program name in front of the words, in the place argv[0] takes on a real command line,
// and runs the root parser on the result. The vector is taken by value, so the insert changes this
// copy and a caller can still print its own words.
Result<args::Args> root(std::vector<std::string> words) {
  words.insert(words.begin(), "dorv");
  return args::try_parse_from(words);
}

// Looks for the parsed subcommand's record as an R. The pointer form of any_cast gives null
// instead of throwing when the record is empty or holds another type, so one null check covers no
// command, no record and the wrong record. The result points into `a` and must not be used after
// `a` is reassigned or destroyed.
template <class R>
const R* record_of(const args::Args& a) {
  if (!a.command) return nullptr;
  return std::any_cast<R>(&a.command->record);
}

// A value the argument accepts: its first listed word, a number, or "true" for a boolean.
std::string sample_value(const Arg::Data& d) {
  // The order of these checks matters: a listed word wins over the type, because an argument with
  // a fixed list may refuse any other value. A lower bound is used as the number itself, so a
  // minimum of 5 gives "5", which is in range.
  if (!d.parser.possible.empty()) return d.parser.possible.front().name;
  if (d.parser.type == ValueType::Bool) return "true";
  if (d.parser.min) return std::to_string(*d.parser.min);
  return "1";
}

// Appends the words that supply one argument: bare values for a positional, otherwise the option's
// name followed by its values if it takes any.
void add_arg_words(const Arg::Data& d, std::vector<std::string>& words) {
  // The larger of the two counts is used, so an option with two value names and a minimum of one
  // gets two values. The test against zero keeps a minimum that is not positive from being
  // converted to size_t. The loops below raise a count of 0 to 1.
  const std::size_t n =
      std::max<std::size_t>(d.value_names.size(), d.min_values > 0 ? d.min_values : 0);
  if (d.positional) {
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) words.push_back(sample_value(d));
    return;
  }
  // The long name is preferred. An argument that is not positional must have a short name if it
  // has no long one, since the short name is dereferenced without a check.
  words.push_back(d.long_name ? "--" + *d.long_name : std::string("-") + *d.short_name);
  if (d.takes_value())
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) words.push_back(sample_value(d));
}

// The fewest words that make `c` parse: its required options and positionals, one member of
// each required group, and the first nested subcommand where one is required.
std::vector<std::string> minimal_words(const Command& c) {
  // Options and positionals are collected apart so that the options come first on the line,
  // whatever order the command declares its arguments in.
  std::vector<std::string> opts, pos;
  auto add = [&](const Arg::Data& d) { add_arg_words(d, d.positional ? pos : opts); };
  for (const auto& a : c.args())
    if (a.data().required) add(a.data());
  // A required group needs one member. If one of its members is required by itself, the loop above
  // has already added it, and a second member could conflict with it.
  for (const auto& g : c.groups()) {
    if (!g.is_required() || g.members().empty()) continue;
    bool given = false;
    for (const auto& a : c.args())
      for (const auto& m : g.members()) given = given || (a.data().id == m && a.data().required);
    if (given) continue;
    for (const auto& a : c.args())
      if (a.data().id == g.members().front()) add(a.data());
  }
  std::vector<std::string> words = {c.name()};
  words.insert(words.end(), opts.begin(), opts.end());
  words.insert(words.end(), pos.begin(), pos.end());
  // A nested subcommand is added when the command has one and nothing else was collected. In that
  // case words[1] is the nested name, which AllSeventyThreeSubcommandsParseToTheirId relies on to
  // tell whether a nested set was given.
  if ((c.is_subcommand_required() || c.is_arg_required_else_help()) && !c.subcommands().empty() &&
      pos.empty() && opts.empty()) {
    auto nested = minimal_words(c.subcommands().front());
    words.insert(words.end(), nested.begin(), nested.end());
  }
  return words;
}

TEST(RootWiringTest, AllSeventyThreeSubcommandsParseToTheirId) {
  // Each subcommand, with the fewest words it takes, reaches the command of its own id, and a
  // nested set that was given reaches its record.
  cli::Command top = args::root_command();
  // A change in the number of subcommands has to be made here and in the 72 at the end, which is
  // this count less the skipped "run".
  ASSERT_EQ(top.subcommands().size(), 73u);
  int reached = 0;
  for (const auto& sc : top.subcommands()) {
    auto words = minimal_words(sc);
    SCOPED_TRACE(joined(words));
    auto a = root(words);
    ASSERT_TRUE(a) << a.error().render();
    if (sc.name() == "run") continue;  // folded into the launch by the chain
    ASSERT_TRUE(a->command);
    EXPECT_EQ(a->command->name, sc.name());
    EXPECT_EQ(a->command->id, cli::command_id_of(sc.name()));
    // A command with an optional nested set can parse from its name alone and then has no record,
    // so the record is demanded only when the second word is the first nested subcommand.
    if (words.size() > 1 && !sc.subcommands().empty() &&
        words[1] == sc.subcommands().front().name()) {
      EXPECT_TRUE(a->command->record.has_value());
    }
    ++reached;
  }
  EXPECT_EQ(reached, 72);
}

// Follows values from the words into the variant inside each record. std::get also checks the
// alternative: it throws, and so fails the test, if the words selected another one. `a` is reused,
// so each record pointer is read before the next parse replaces what it points into.
TEST(RootWiringTest, NestedRecordsCarryTheirValues) {
  auto a = root({"gc", "prune", "worktree"});
  ASSERT_TRUE(a) << a.error().render();
  auto* gc = record_of<GcCommand>(*a);
  ASSERT_NE(gc, nullptr);
  EXPECT_EQ(std::get<GcCommand::Prune>(gc->value).args.kind_pos, "worktree");

  a = root({"daemon", "servicedef", "--json"});
  ASSERT_TRUE(a) << a.error().render();
  auto* daemon = record_of<DaemonCommand>(*a);
  ASSERT_NE(daemon, nullptr);
  EXPECT_TRUE(std::get<DaemonCommand::Ravelproc>(daemon->value).json);

  a = root({"__worker", "--state-dir", "/s", "--session-id", "x", "--daemon-pid", "7",
            "--spec-file", "/s/specs/x.json"});
  ASSERT_TRUE(a) << a.error().render();
  auto* worker = record_of<InternalWorkerArgs>(*a);
  ASSERT_NE(worker, nullptr);
  // The word "7" has been converted to a number by the time it reaches the record.
  EXPECT_EQ(worker->daemon_pid, 7u);

  a = root({"remote", "connect"});
  ASSERT_TRUE(a) << a.error().render();
  auto* remote = record_of<RemoteCommand>(*a);
  ASSERT_NE(remote, nullptr);
  // No host was given, so this is the default filled in for the missing positional.
  EXPECT_EQ(std::get<RemoteCommand::Connect>(remote->value).host, kOperatorHost);
}

TEST(RootWiringTest, OptionalNestedSetsAreAbsentWhenNotGiven) {
  for (const char* name : {"gc", "config", "extern", "symbols", "auth"}) {
    auto a = root({name});
    ASSERT_TRUE(a) << name << ": " << a.error().render();
    ASSERT_TRUE(a->command) << name;
    // The command itself is present and named; an empty record is how a caller tells the bare "gc"
    // from "gc prune".
    EXPECT_FALSE(a->command->record.has_value()) << name;
  }
  auto a = root({"auth", "status", "kimi"});
  ASSERT_TRUE(a) << a.error().render();
  auto* auth = record_of<AuthCommand>(*a);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(std::get<AuthCommand::Status>(auth->value).provider, AuthProvider::Kimi);
}

// Here a bare name is a failed parse, unlike the optional sets above: the help is delivered as an
// error with exit code 2, so a script does not take it for success.
TEST(RootWiringTest, RequiredNestedSetsShowHelpWhenBare) {
  for (const char* name : {"remote", "computer-use", "models", "codex-auth", "deepseek-auth",
                           "claim", "tool", "daemon", "test", "session", "board"}) {
    auto a = root({name});
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error().kind(), ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand) << name;
    EXPECT_EQ(a.error().exit_code(), 2) << name;
  }
}

// The local --dry-run shadows the global one after the subcommand's name; before it, the word is
// the global option and the record's own flag stays false.
TEST(RootWiringTest, LocalDryRunShadowsTheGlobalOne) {
  struct Case {
    std::vector<std::string> after;   // --dry-run after the subcommand name
    std::vector<std::string> before;  // --dry-run before it
    // Reads the record's own flag. The lambdas capture nothing, so they convert to this plain
    // function pointer. Each expects the parse to have produced the record type it names.
    bool (*local)(const args::Args&);
  } cases[] = {
      {{"setup", "--dry-run"},
       {"--dry-run", "setup"},
       [](const args::Args& a) { return record_of<SetupArgs>(a)->dry_run; }},
      {{"install", "quorix", "--dry-run"},
       {"--dry-run", "install", "quorix"},
       [](const args::Args& a) { return record_of<InstallArgs>(a)->dry_run; }},
      {{"sudo", "--dry-run", "id"},
       {"--dry-run", "sudo", "id"},
       [](const args::Args& a) { return record_of<SudoOptions>(a)->dry_run; }},
      {{"secret", "--dry-run", "--title", "GitHub token for acme.example", "--label",
        "Needed to push", "--vault", "kimi"},
       {"--dry-run", "secret", "--title", "GitHub token for acme.example", "--label",
        "Needed to push", "--vault", "kimi"},
       [](const args::Args& a) { return record_of<Options>(a)->dry_run; }},
      {{"gc", "prune", "--dry-run"},
       {"--dry-run", "gc", "prune"},
       [](const args::Args& a) {
         // The flag sits in the arguments of the nested command, two levels below the root, so it
         // is reached through the variant and not on GcCommand itself.
         return std::get<GcCommand::Prune>(record_of<GcCommand>(a)->value).args.dry_run;
       }},
      {{"gc", "purge", "--dry-run"},
       {"--dry-run", "gc", "purge"},
       [](const args::Args& a) {
         return std::get<GcCommand::Purge>(record_of<GcCommand>(a)->value).args.dry_run;
       }},
      {{"gc", "all", "--dry-run"},
       {"--dry-run", "gc", "all"},
       [](const args::Args& a) {
         return std::get<GcCommand::All>(record_of<GcCommand>(a)->value).args.dry_run;
       }},
  };
  // Both flags are checked both ways, so a word that set the two at once would fail. For "gc prune
  // --dry-run" the record's flag is true and the root's false; for "--dry-run gc prune" it is the
  // reverse.
  for (const auto& c : cases) {
    auto after = root(c.after);
    ASSERT_TRUE(after) << joined(c.after) << ": " << after.error().render();
    EXPECT_TRUE(c.local(*after)) << joined(c.after);
    EXPECT_FALSE(after->dry_run) << joined(c.after);
    auto before = root(c.before);
    ASSERT_TRUE(before) << joined(c.before) << ": " << before.error().render();
    EXPECT_FALSE(c.local(*before)) << joined(c.before);
    EXPECT_TRUE(before->dry_run) << joined(c.before);
  }
  // A subcommand without a --dry-run of its own passes it to the root.
  auto a = root({"gc", "list", "--dry-run"});
  ASSERT_TRUE(a) << a.error().render();
  EXPECT_TRUE(a->dry_run);
}

TEST(RootWiringTest, NearMissesAreSuggested) {
  struct Case {
    std::vector<std::string> words;
    std::string tip;
  } cases[] = {
      {{"gc", "prune", "--dryrun"}, "--dry-run"},
      {{"gc", "prnue"}, "prune"},
      {{"tool", "ledgr"}, "ledger"},
      {{"daemon", "api-infos"}, "api-info"},
      {{"top", "--sortt", "cpu"}, "--sort"},
      {{"inject", "s", "m", "--interupt"}, "--interrupt"},
      {{"auth", "login", "kimi", "--no-browse"}, "--no-browser"},
  };
  for (const auto& c : cases) {
    auto a = root(c.words);
    ASSERT_FALSE(a) << joined(c.words);
    EXPECT_EQ(a.error().exit_code(), 2) << joined(c.words);
    // The quotes are part of the search. Without the closing one, the tip --sort would also be
    // found inside an echoed --sortt, and the check could pass with no suggestion made.
    EXPECT_NE(a.error().render().find("'" + c.tip + "'"), std::string::npos)
        << joined(c.words) << ":\n"
        << a.error().render();
  }
}

TEST(RootWiringTest, ReadingErrorsAreUsageErrorsOfTheRoot) {
  // No destination: refused by the secret record's own reader, reported against the root.
  auto a =
      root({"secret", "--title", "GitHub token for acme.example", "--label", "Needed to push"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(a.error().exit_code(), 2);
  // The message has to name both options that can supply the missing destination, so the user sees
  // that either one will do.
  EXPECT_NE(a.error().render().find("<--to-file <PATH>|--vault <VAULT>"), std::string::npos)
      << a.error().render();
}

}  // namespace
}  // namespace dorv::cli
