// The engine in-process: matching rules, typed access, relations, errors and help layout.
#include <gtest/gtest.h>

#include "cli/cli/engine.hpp"

using namespace dorv::cli;

namespace {

// Builds the command tree that most tests below parse against. Names are declared with underscores
// but typed with dashes, so `dry_run` is matched as `--dry-run`. Many expected strings depend on
// this tree: declaration order decides the order in help and which suggestion wins a tie, so
// adding or moving an argument can change results far from here.
Command sample() {
  Command root("tool");
  // Three options take zero or one value and differ in the bare form: `--toggle` yields "on",
  // `--tag` yields an empty string and accepts a value only after `=`, and `-r` has no fallback,
  // so it is present without a value. `REST` is marked last, so it is filled only after `--`. The
  // conflict between `a` and `b` is declared on `a` alone.
  root.version("1.0")
      .about("A sample")
      .arg(Arg::flag("verbose").short_('v').help("Talk more"))
      .arg(Arg::option("model").value_name("MODEL").help("Model"))
      .arg(Arg::option("mode").parser(ValueParser::one_of({"auto", "off"})).default_value("auto"))
      .arg(Arg::option("toggle")
               .parser(ValueParser::one_of({"on", "off"}))
               .num_args(0, 1)
               .default_missing_value("on"))
      .arg(Arg::option("tag").num_args(0, 1).require_equals().default_missing_value(""))
      .arg(Arg::option("resume").short_('r').num_args(0, 1))
      .arg(Arg::option("allow").action(ArgAction::Append))
      .arg(Arg::option("port").parser(ValueParser::u16()))
      .arg(Arg::flag("a").conflicts_with("b"))
      .arg(Arg::flag("b"))
      .arg(Arg::flag("c").requires_("a"))
      .arg(Arg::flag("dry_run").global())
      .arg(Arg::positional("REST").action(ArgAction::Append).num_args(1, -1).last());
  Command plain("plain");
  plain.about("No own dry-run").arg(Arg::positional("x"));
  Command own("own");
  own.about("Has its own dry-run").arg(Arg::flag("dry_run").help("Local"));
  // With no words after it, `need` answers with its help; with a wrong word, it reports an
  // unrecognized subcommand.
  Command need("need");
  need.subcommand(Command("one")).subcommand_required().arg_required_else_help();
  Command raw("raw");
  // The help flag is disabled so that `-h` and `--help` can land in `args` as plain values.
  raw.disable_help_flag().arg(Arg::positional("args")
                                  .action(ArgAction::Append)
                                  .num_args(1, -1)
                                  .allow_hyphen_values()
                                  .trailing_var_arg());
  // Once `--list` has been given, `set` is no longer accepted as a subcommand.
  Command excl("excl");
  excl.arg(Arg::flag("list")).subcommand(Command("set")).args_conflicts_with_subcommands();
  root.subcommand(plain).subcommand(own).subcommand(need).subcommand(raw).subcommand(excl);
  return root;
}

// Takes the words without a program name and puts a path in front, since the parser expects one at
// index 0. Usage lines still say `tool`, which comes from the root's name and not from that path.
// Each call builds a fresh tree, so no state passes between tests.
Result<ArgMatches> parse(std::vector<std::string> w) {
  w.insert(w.begin(), "/usr/bin/tool");
  return try_get_matches(sample(), w);
}

}  // namespace

TEST(Jaro, ScoresOfTheSuggestionRule) {
  // Four characters match in order: (4/4 + 4/5 + 1) / 3 = 0.9333.
  EXPECT_NEAR(jaro("mode", "model"), 0.9333, 1e-3);
  // All five characters match, but `l` and `e` are swapped, which counts as one transposition: (1
  // + 1 + 4/5) / 3 = 0.9333. Against "mode" the same word also scores (4/5 + 4/4 + 1) / 3, and the
  // next test relies on that exact tie.
  EXPECT_NEAR(jaro("modle", "model"), 0.9333, 1e-3);
  // Three matches against a 28-character word: (3/28 + 1 + 1) / 3 = 0.702, just over the 0.7 limit
  // although the words look unrelated.
  EXPECT_NEAR(jaro("dangerously-skip-permissions", "agy"), 0.702, 1e-3);
  EXPECT_NEAR(jaro("foo", "failover-allow-metered"), 0.712, 1e-3);
  EXPECT_DOUBLE_EQ(jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro("a", ""), 0.0);
  // Characters, not bytes: one multi-byte character matches itself.
  EXPECT_DOUBLE_EQ(jaro("\xE2\x80\x94", "\xE2\x80\x94"), 1.0);
}

TEST(Jaro, TiesGoToTheLaterCandidateAndOnlyAboveSevenTenths) {
  EXPECT_EQ(did_you_mean("modle", {"mode", "model"}), "model");
  EXPECT_EQ(did_you_mean("modle", {"model", "mode"}), "mode");
  // No character is shared, so the score is 0 and there is no suggestion.
  EXPECT_EQ(did_you_mean("zzz", {"model"}), std::nullopt);
}

TEST(Engine, ValuesFlagsDefaultsAndOptionalValues) {
  auto m = parse({"-v", "--model=x", "--toggle", "--tag", "--allow", "a", "--allow", "b", "-r"});
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_TRUE(m->get_flag("verbose"));
  EXPECT_FALSE(m->get_flag("a"));
  EXPECT_EQ(m->get_one<std::string>("model"), "x");
  EXPECT_EQ(m->get_one<std::string>("mode"), "auto");
  // The source tells a filled-in default from a typed value; `get_one` alone returns "auto" in
  // both cases.
  EXPECT_EQ(m->source("mode"), ValueSource::Default);
  EXPECT_EQ(m->get_one<std::string>("toggle"), "on");
  EXPECT_EQ(m->get_one<std::string>("tag"), "");
  EXPECT_EQ(m->get_many<std::string>("allow"), (std::vector<std::string>{"a", "b"}));
  // Presence and value are separate questions here: `-r` was given, yet `get_one` has nothing to
  // return.
  EXPECT_TRUE(m->given_without_value("resume"));
  EXPECT_EQ(m->get_one<std::string>("resume"), std::nullopt);

  auto t = parse({"--tag", "word"});  // a value only in the joined form
  ASSERT_FALSE(t);
  // The bare `--tag` is complete without `word`, which is then a stray positional; `REST` cannot
  // take it because there was no `--`.
  EXPECT_EQ(t.error().kind(), ErrorKind::UnknownArgument);

  // Everything after `-r` in the same word is its value, not a cluster of short flags. A leading
  // plus sign is accepted for a number, and after `--` even words that start with a hyphen are
  // values.
  auto r = parse({"-rabc", "--port", "+80", "--", "-x", "--y"});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->get_one<std::string>("resume"), "abc");
  EXPECT_EQ(r->get_one<std::uint16_t>("port"), 80);
  EXPECT_EQ(r->get_many<std::string>("REST"), (std::vector<std::string>{"-x", "--y"}));
}

TEST(Engine, GlobalFlagAndTheSubcommandsOwnShadowIt) {
  // Before the subcommand: the root's. After a subcommand without its own: still the root's.
  for (auto words : std::vector<std::vector<std::string>>{
           {"--dry-run", "plain"}, {"plain", "--dry-run"}, {"--dry-run", "plain", "--dry-run"}}) {
    // The third word list gives the flag on both sides of the subcommand, which is accepted and
    // not reported as a repeated argument.
    auto m = parse(words);
    ASSERT_TRUE(m) << m.error().render();
    EXPECT_TRUE(m->get_flag("dry_run"));
  }
  // After a subcommand with its own: the local one, and the root's stays false.
  auto after = parse({"own", "--dry-run"});
  ASSERT_TRUE(after) << after.error().render();
  EXPECT_FALSE(after->get_flag("dry_run"));
  EXPECT_TRUE(after->subcommand_matches()->get_flag("dry_run"));
  auto before = parse({"--dry-run", "own"});
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->get_flag("dry_run"));
  EXPECT_FALSE(before->subcommand_matches()->get_flag("dry_run"));
}

TEST(Engine, TrailingRawListsTakeEverythingAfterTheirFirstValue) {
  auto m = parse({"raw", "-rf", "--help", "-h", "x"});
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_EQ(m->subcommand_matches()->get_many<std::string>("args"),
            (std::vector<std::string>{"-rf", "--help", "-h", "x"}));
  // A global option before the first value is still the root's.
  auto g = parse({"raw", "--dry-run", "a", "--dry-run"});
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->get_flag("dry_run"));
  // Only the second `--dry-run` is in the list: the first came before `a` and was taken as the
  // global flag, while `a` started the list and ended option matching.
  EXPECT_EQ(g->subcommand_matches()->get_many<std::string>("args"),
            (std::vector<std::string>{"a", "--dry-run"}));
}

namespace {
struct EngineErrCase {
  std::vector<std::string> words;
  ErrorKind kind;
  std::string text;  // the whole rendered output
};
}  // namespace

TEST(Engine, UsageErrorsRenderWithKindTextAndUsage) {
  // Each row triggers one error and pins its full text. The three bad or missing value errors
  // carry no usage line; the others do. 70000 exceeds the 16-bit maximum of 65535 and is a
  // validation failure, while `Auto` fails because the allowed values are case-sensitive. `plian`
  // is an unknown argument with a hint about `--`, because the root has a trailing list; `need`
  // has no positional, so `two` is an unrecognized subcommand.
  const std::vector<EngineErrCase> cases = {
      {{"--modle", "x"},
       ErrorKind::UnknownArgument,
       // `mode` ties with `model` and is declared later, so it wins.
       "error: unexpected argument '--modle' found\n\n  tip: a similar argument exists: "
       "'--mode'\n\nUsage: tool [OPTIONS] [COMMAND] [-- <REST>...]\n\nFor more information, try "
       "'--help'.\n"},
      {{"--mode", "Auto"},
       ErrorKind::InvalidValue,
       "error: invalid value 'Auto' for '--mode <MODE>'\n  [possible values: auto, off]\n\n  tip: "
       "a similar value exists: 'auto'\n\nFor more information, try '--help'.\n"},
      {{"--a", "--b"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--a' cannot be used with '--b'\n\nUsage: tool [OPTIONS] [COMMAND] "
       "[-- <REST>...]\n\nFor more information, try '--help'.\n"},
      {{"--model", "a", "--model", "b"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--model <MODEL>' cannot be used multiple times\n\nUsage: tool "
       "[OPTIONS] [COMMAND] [-- <REST>...]\n\nFor more information, try '--help'.\n"},
      {{"--c"},
       ErrorKind::MissingRequiredArgument,
       "error: the following required arguments were not provided:\n  --a\n\nUsage: tool "
       "[OPTIONS] [COMMAND] [-- <REST>...]\n\nFor more information, try '--help'.\n"},
      {{"--port", "70000"},
       ErrorKind::ValueValidation,
       "error: invalid value '70000' for '--port <PORT>': number too large to fit in target "
       "type\n\nFor more information, try '--help'.\n"},
      {{"--model"},
       ErrorKind::InvalidValue,
       "error: a value is required for '--model <MODEL>' but none was supplied\n\nFor more "
       "information, try '--help'.\n"},
      {{"--verbose=1"},
       ErrorKind::TooManyValues,
       "error: unexpected value '1' for '--verbose' found; no more were expected\n\nUsage: tool "
       "[OPTIONS] [COMMAND] [-- <REST>...]\n\nFor more information, try '--help'.\n"},
      {{"plian"},
       ErrorKind::UnknownArgument,
       "error: unexpected argument 'plian' found\n\n  tip: to pass 'plian' as a value, use '-- "
       "plian'\n\nUsage: tool [OPTIONS] [COMMAND] [-- <REST>...]\n\nFor more information, try "
       "'--help'.\n"},
      {{"excl", "--list", "set"},
       ErrorKind::UnknownArgument,
       "error: unexpected argument 'set' found\n\nUsage: tool excl [OPTIONS] [COMMAND]\n\nFor "
       "more information, try '--help'.\n"},
      {{"need", "two"},
       ErrorKind::InvalidSubcommand,
       "error: unrecognized subcommand 'two'\n\nUsage: tool need [OPTIONS] <COMMAND>\n\nFor more "
       "information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.words);
    // The first word labels the failing row, so every row needs at least one word.
    ASSERT_FALSE(m) << c.words[0];
    EXPECT_EQ(m.error().kind(), c.kind) << c.words[0];
    EXPECT_EQ(m.error().render(), c.text) << c.words[0];
    EXPECT_EQ(m.error().exit_code(), 2);
  }
}

TEST(Engine, HelpVersionAndHelpOnEmptyCall) {
  // Version and help requests come back through the error side of the result, so a caller must
  // look at the kind or exit code before treating them as failures.
  auto v = parse({"--version"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ErrorKind::DisplayVersion);
  EXPECT_EQ(v.error().render(), "tool 1.0\n");
  EXPECT_EQ(v.error().exit_code(), 0);

  auto h = parse({"-h"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), ErrorKind::DisplayHelp);
  const std::string text = h.error().render();
  // `rfind` with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("A sample\n\nUsage: tool [OPTIONS] [COMMAND] [-- <REST>...]\n", 0), 0u);
  // Commands in declaration order, help last; hidden options left out.
  EXPECT_LT(text.find("  plain"), text.find("  own"));
  EXPECT_LT(text.find("  own"), text.find("  help "));
  EXPECT_NE(text.find("      --mode <MODE>"), std::string::npos);
  EXPECT_NE(text.find("[default: auto] [possible values: auto, off]"), std::string::npos);
  EXPECT_NE(text.find("  -v, --verbose"), std::string::npos);

  auto e = parse({"need"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  // Help shown because something was missing exits with 2, unlike the requested version output
  // above, which exits with 0.
  EXPECT_EQ(e.error().exit_code(), 2);
  EXPECT_NE(e.error().render().find("Usage: tool need"), std::string::npos);

  auto sub = parse({"help", "own"});
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().kind(), ErrorKind::DisplayHelp);
  EXPECT_EQ(sub.error().render().rfind("Has its own dry-run\n", 0), 0u);
}

TEST(EngineDeathTest, TypeMismatchIsAProgramFault) {
  auto m = parse({"--port", "8"});
  ASSERT_TRUE(m);
  // The value 8 is present and valid; only the requested type is wrong, since `port` was declared
  // with a 16-bit parser. The death check runs the access in a child process and matches its
  // stderr as a regular expression.
  EXPECT_DEATH((void)m->get_one<std::string>("port"),
               "Mismatch between definition and access of `port`. Could not downcast");
  // An undeclared name ends the program too, rather than reading as false.
  EXPECT_DEATH((void)m->get_flag("nope"), "Mismatch between definition and access of `nope`");
}

TEST(Engine, GroupsAndSeveralValueNames) {
  // The two value names alone make `--to-keyring` take exactly two values. The group is required
  // and not multiple, so exactly one of its two options must be given.
  Command c("sec");
  c.arg(Arg::option("to_file"))
      .arg(Arg::option("to_keyring").value_names({"SERVICE", "USER"}))
      .group(ArgGroup("sink").args({"to_file", "to_keyring"}).multiple(false).required());
  auto ok = try_get_matches(c, {"sec", "--to-keyring", "svc", "me"});
  ASSERT_TRUE(ok) << ok.error().render();
  EXPECT_EQ(ok->get_many<std::string>("to_keyring"), (std::vector<std::string>{"svc", "me"}));

  // These calls bypass the `parse` helper, so each word list starts with the program name. The
  // expected texts are prefixes, leaving the rest of the message unchecked.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"sec"},
       "error: the following required arguments were not provided:\n  "
       "<--to-file <TO_FILE>|--to-keyring <SERVICE> <USER>>\n"},
      {{"sec", "--to-file", "f", "--to-keyring", "a", "b"},
       "error: the argument '--to-file <TO_FILE>' cannot be used with '--to-keyring <SERVICE> "
       "<USER>'\n"},
      {{"sec", "--to-keyring", "a"},
       "error: 2 values required for '--to-keyring <SERVICE> <USER>' but 1 was provided\n"},
  };
  for (const auto& [words, text] : bad) {
    auto r = try_get_matches(c, words);
    // The word count identifies the row: 1, 6 or 3.
    ASSERT_FALSE(r) << words.size();
    EXPECT_EQ(r.error().render().rfind(text, 0), 0u) << r.error().render();
    EXPECT_EQ(r.error().exit_code(), 2);
  }
  EXPECT_NE(c.render_help().find("      --to-keyring <SERVICE> <USER>"), std::string::npos);
  // A required group shows in the usage line as its alternatives, after the required options,
  // and a missing group is listed with the other missing arguments.
  c.arg(Arg::option("title").required());
  EXPECT_EQ(c.render_usage(),
            "Usage: sec [OPTIONS] --title <TITLE> <--to-file <TO_FILE>|--to-keyring <SERVICE> "
            "<USER>>");
  auto none = try_get_matches(c, {"sec"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().render().rfind("error: the following required arguments were not "
                                        "provided:\n  --title <TITLE>\n  <--to-file <TO_FILE>|"
                                        "--to-keyring <SERVICE> <USER>>\n",
                                        0),
            0u)
      << none.error().render();
}

TEST(Engine, HelpWrapsOnlyWhenAWidthIsSet) {
  // Builds 150 characters of help, far more than fits in the 60 columns set later.
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  Command c("w");
  c.arg(Arg::flag("long_flag").help(words))
      .subcommand(Command("sub").arg(Arg::flag("x").help(words)));
  // With no width set, the help stays on one line beside the flag; 40 unbroken characters of it
  // are enough to show that.
  EXPECT_NE(c.render_help().find("  --long-flag  " + words.substr(0, 40)), std::string::npos);
  c.term_width(60);
  const std::string h = c.render_help();
  // Too long beside its spec: the help goes under the argument, wrapped at 60 columns.
  EXPECT_NE(h.find("      --long-flag\n          word word"), std::string::npos) << h;
  // Walks the text newline by newline; `nl - start` is the line's length without its newline.
  for (size_t start = 0, nl; (nl = h.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, 60u) << h.substr(start, nl - start);
  // Subcommands inherit the width once the tree has been through the parser.
  auto r = try_get_matches(c, {"w", "sub", "--help"});
  // The width was set on the root only, so the limit on `sub`'s help below shows that it was
  // passed down.
  ASSERT_FALSE(r);
  const std::string sh = r.error().render();
  for (size_t start = 0, nl; (nl = sh.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, 60u) << sh.substr(start, nl - start);
}

TEST(Engine, LazySubcommandsAreBuiltOnlyWhenReached) {
  // Declared before `root` because the builders stored in the tree hold a reference to it and must
  // not outlive it.
  int built = 0;
  Command root("r");
  for (const char* n : {"a", "b"}) {
    Command c(n);
    // The description set outside the builder is what the parent's listing shows, so it must be
    // there before the builder runs. Inside, the argument is added to the command itself, and its
    // name is already known.
    c.about(std::string("About ") + n).lazy([&built](Command& self) {
      ++built;
      self.arg(Arg::flag("x")).about("replaced by the table").about("About " + self.name());
    });
    root.subcommand(std::move(c));
  }
  // Rendering the parent's help needs only names and descriptions, so the counter stays at 0.
  EXPECT_NE(root.render_help().find("  a     About a"), std::string::npos) << root.render_help();
  EXPECT_EQ(built, 0);
  // `--x` exists only once the builder for `b` has run, so a successful parse proves it ran in
  // time. The counter ends at 1, so `a` was left unbuilt.
  auto m = try_get_matches(root, {"r", "b", "--x"});
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_TRUE(m->subcommand_matches()->get_flag("x"));
  EXPECT_EQ(built, 1);
}
