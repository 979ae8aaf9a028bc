/*
 * Declares the command-line shape of five command families and turns parsed matches back into
 * typed records. Each augment function adds arguments to a Command under string ids, and the
 * matching from_arg_matches reads the same ids after parsing. Those strings are the only link
 * between the two halves, so an id renamed on one side still compiles and only shows up at run
 * time. For commands with subcommands, the reader picks a branch by the name of the chosen
 * subcommand and wraps the filled record in a variant. Failures travel up as a Result instead of
 * leaving a half-filled record.
 */
#include "cli/cli/tool_args.hpp"

namespace dorv::cli {
namespace {

// Builds a subcommand that carries only a short description. It serves the subcommands whose
// arguments are declared inline or that have none; those that borrow a record's augment_args are
// built by hand and get their description afterwards.
Command sub(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about));
  c.clear_long_about();
  return c;
}

// A trailing raw word list: once its first word is taken every later word belongs to it, also
// words that look like options.
Arg raw_words(std::string id, std::string help) {
  // The help text and id come from the caller, while the word-count rules are the same for every
  // user of this helper.
  Arg a = rec::pos_arg(std::move(id), std::move(help));
  // At least one word is needed once the list is used, and -1 leaves the upper end open. For `tool
  // run a.py 404 --json`, the list becomes `404`, `--json`, and the second word is not parsed as
  // an option. The argument is not marked required, so the parser itself does not insist on any
  // words.
  a.num_args(1, -1).trailing_var_arg().allow_hyphen_values();
  return a;
}

}  // namespace

// Adds one positional and three named arguments, then returns the same Command so that calls can
// be chained.
Command& CiArgs::augment_args(Command& cmd) {
  // The group names the same ids as the arguments added below. A new argument needs an entry here,
  // an arg call and a read in from_arg_matches.
  rec::group(cmd, "CiArgs", {"job", "filter", "workflow", "json"});
  cmd.arg(rec::pos_arg("job", "Workflow job id, e.g. `test-linux-x64-unit`; omit for the PR plan"));
  cmd.arg(rec::opt_arg("filter", "Also print log lines matching this regex (e.g. a test module)"));
  cmd.arg(rec::opt_arg("workflow", "Workflow file, when not `.github/workflows/ci.yml`"));
  cmd.arg(rec::flag_arg("json", "Machine-readable output"));
  return cmd;
}

// The three text values are plain optionals because leaving them out is normal. Only the flag read
// can fail, and DORV_TRY then returns its error at once.
Result<CiArgs> CiArgs::from_arg_matches(const ArgMatches& m) {
  CiArgs r;
  r.job = rec::optional<std::string>(m, "job");
  r.filter = rec::optional<std::string>(m, "filter");
  r.workflow = rec::optional<std::string>(m, "workflow");
  r.json = DORV_TRY(rec::flag(m, "json"));
  return r;
}

// Builds its arguments directly from Arg, without help text, unlike the other records here.
Command& GateArgs::augment_args(Command& cmd) {
  rec::group(cmd, "GateArgs", {"lane", "repo", "no_fast_fail"});
  // The text is turned into a GateLane during parsing, so a bad lane is refused before the record
  // is built. The type here must stay the same as in the required_enum read below.
  cmd.arg(Arg::positional("lane").parser(enum_parser<GateLane>()).required());
  // The default lets from_arg_matches read repo as a required value even though the user may leave
  // the option out. It goes through the path parser like typed input.
  cmd.arg(Arg::option("repo").parser(ValueParser::path()).default_value("."));
  cmd.arg(Arg::flag("no_fast_fail"));
  return cmd;
}

// Every read here can fail, since lane is mandatory, repo has a default and the flag has a value
// either way. The first error ends the function.
Result<GateArgs> GateArgs::from_arg_matches(const ArgMatches& m) {
  GateArgs r;
  r.lane = DORV_TRY(rec::required_enum<GateLane>(m, "lane"));
  r.repo = DORV_TRY(rec::required<std::filesystem::path>(m, "repo"));
  r.no_fast_fail = DORV_TRY(rec::flag(m, "no_fast_fail"));
  return r;
}

// Registers `install`, which takes no arguments, and `verify`, which takes one flag. A subcommand
// added here must also be handled in from_arg_matches and listed in has_subcommand, as the names
// are repeated in all three.
Command& SymbolsCommand::augment_subcommands(Command& cmd) {
  cmd.subcommand(sub("install",
                     "Verify that the running binary's embedded line tables resolve recent crash "
                     "report backtraces. With the embed-everywhere strategy, this is a no-op when "
                     "symbols are already present and a diagnostic when they're not. Exits 1 if "
                     "any inspected report is unsymbolicated"));
  Command verify("verify");
  rec::group(verify, "Verify", {"all"});
  verify.arg(rec::flag_arg("all",
                           "Verify every report under `~/.dorv/state/crashes/` rather than just "
                           "the most-recent one"));
  verify.about("Same as `install` but with an explicit `--all` toggle");
  verify.clear_long_about();
  cmd.subcommand(std::move(verify));
  return cmd;
}

// Picks the variant alternative from the name of the nested subcommand. The `install` branch never
// looks at the nested matches because it has nothing to read.
Result<SymbolsCommand> SymbolsCommand::from_arg_matches(const ArgMatches& m) {
  auto n = DORV_TRY(rec::nested(m));
  // Both names are bound by reference into n, so n has to stay alive for as long as they are used.
  auto& [name, sm] = n;
  if (name == "install") return SymbolsCommand{Install{}};
  if (name == "verify") {
    Verify v;
    // The flag belongs to the subcommand, so it is read from the nested matches and not from m.
    v.all = DORV_TRY(rec::flag(*sm, "all"));
    return SymbolsCommand{v};
  }
  // A name without a branch becomes an error; no subcommand is assumed as a fallback.
  return std::unexpected(Error::invalid_subcommand(name));
}

// Exact, case-sensitive comparison: `verify` gives true, `Verify` and an empty name give false.
bool SymbolsCommand::has_subcommand(std::string_view name) {
  return name == "install" || name == "verify";
}

// Declares the filters without any conflicts between them, so for instance `--head` and `--tail`
// can both reach the record. How they combine is up to the code that uses it.
Command& ToolLogArgs::augment_args(Command& cmd) {
  rec::group(
      cmd, "ToolLogArgs",
      {"reference", "pid", "stream", "since", "until", "between", "grep", "head", "tail", "json"});
  cmd.arg(rec::pos_arg("reference", "Reference to the invocation. Same forms as `tool info`"));
  // The u32 parser has to agree with the std::uint32_t read in from_arg_matches. Negative numbers
  // and values above 4294967295 do not fit.
  cmd.arg(rec::opt_arg("pid", "Look up by the tool's own OS PID instead of session-local id")
              .parser(ValueParser::u32()));
  // Kept as text with no parser attached, so the three names are documented here but not turned
  // into an enum as the gate lane is.
  cmd.arg(
      rec::opt_arg("stream", "Which stream to read: `stdout`, `stderr`, or `combined` (default)")
          .default_value("combined"));
  // No duration parser is attached: `5m` reaches the record as the text `5m`, and so does the
  // value of `--until`.
  cmd.arg(rec::opt_arg("since", "Only entries newer than `now - <duration>` (e.g. `5m`, `1h`)"));
  cmd.arg(rec::opt_arg("until", "Only entries older than `now - <duration>`"));
  // Each use takes exactly two values, and Append gathers repeated uses. `--between 1000 2000
  // --between 5000 6000` gives the flat list 1000, 2000, 5000, 6000, so a reader has to step
  // through it in pairs. The values stay text.
  cmd.arg(rec::opt_arg("between", "Absolute time range as two integer epoch-ms values")
              .num_args(2, 2)
              .action(ArgAction::Append));
  cmd.arg(rec::opt_arg("grep", "Substring match on the decoded line text"));
  // The usize parser is paired with a std::uint64_t read below, for both this limit and the next
  // one.
  cmd.arg(
      rec::opt_arg("head", "Show only the first N matching entries").parser(ValueParser::usize()));
  cmd.arg(
      rec::opt_arg("tail", "Show only the last N matching entries").parser(ValueParser::usize()));
  cmd.arg(rec::flag_arg("json", "Emit the raw JSONL stream instead of decoded text"));
  return cmd;
}

// Mixes three kinds of read: optional values that may be missing, a defaulted value read as
// required, and a flag. Only the last two can end the function early.
Result<ToolLogArgs> ToolLogArgs::from_arg_matches(const ArgMatches& m) {
  ToolLogArgs r;
  r.reference = rec::optional<std::string>(m, "reference");
  r.pid = rec::optional<std::uint32_t>(m, "pid");
  // This works without `--stream` on the command line because augment_args supplies `combined`.
  // Removing that default would turn an omitted option into an error.
  r.stream = DORV_TRY(rec::required<std::string>(m, "stream"));
  r.since = rec::optional<std::string>(m, "since");
  r.until = rec::optional<std::string>(m, "until");
  // The guard keeps the field unset when the option was not used; assigning the list
  // unconditionally would always leave an engaged optional.
  if (m.contains("between")) r.between = rec::list<std::string>(m, "between");
  r.grep = rec::optional<std::string>(m, "grep");
  // An omitted limit stays unset, which keeps "no limit" distinct from a limit of 0.
  r.head = rec::optional<std::uint64_t>(m, "head");
  r.tail = rec::optional<std::uint64_t>(m, "tail");
  r.json = DORV_TRY(rec::flag(m, "json"));
  return r;
}

// Only session has a default; leaving out tool means that no tool restriction was given.
Command& ToolLedgerArgs::augment_args(Command& cmd) {
  rec::group(cmd, "ToolLedgerArgs", {"tool", "session", "json"});
  cmd.arg(rec::opt_arg("tool", "Restrict to one tool name"));
  // Same text as the initializer of ToolLedgerArgs::session. Change both together, or a record
  // built in code will differ from one parsed from an empty command line.
  cmd.arg(rec::opt_arg("session", "Session scope: `current` (default), `previous`, or `all`")
              .default_value("current"));
  cmd.arg(rec::flag_arg("json", "Emit a JSON array instead of the human-readable table"));
  return cmd;
}

// The session value can be read as required because of its default, whereas tool stays unset when
// omitted.
Result<ToolLedgerArgs> ToolLedgerArgs::from_arg_matches(const ArgMatches& m) {
  ToolLedgerArgs r;
  r.tool = rec::optional<std::string>(m, "tool");
  r.session = DORV_TRY(rec::required<std::string>(m, "session"));
  r.json = DORV_TRY(rec::flag(m, "json"));
  return r;
}

// Offers two ways to name an invocation, a textual reference or an OS PID. Both are optional and
// no conflict is declared, so either, both or neither may be set.
Command& ToolInfoArgs::augment_args(Command& cmd) {
  // Held once because it serves as the short help and also as the start of the long help, which
  // keeps the two from drifting apart.
  constexpr const char* kReference =
      "Reference to the invocation. Accepts: * a bare session-local integer (`3`) * a long-form "
      "`<session-pid>-<tool-id>` (`47180-3`) * `@<tool-name>` or `@<tool-name>:N` for "
      "N-th-most-recent";
  rec::group(cmd, "ToolInfoArgs", {"reference", "pid", "lines", "json"});
  // The std::string is needed in the long help: a plain pointer and a string literal cannot be
  // added with +.
  cmd.arg(rec::pos_arg("reference", kReference)
              .long_help(std::string(kReference) +
                         "\n\nOmit to default to the most recently started invocation."));
  // Only this option goes through the number parser. A reference of `3` stays the text `3` until
  // the code using the record interprets it.
  cmd.arg(rec::opt_arg("pid",
                       "Look up by the tool's own OS PID instead of the session-local integer. "
                       "Bare integers always mean tool-id, not PID \u2014 use this flag to "
                       "disambiguate")
              .parser(ValueParser::u32()));
  // The default is text that the usize parser turns into 20, matching the initializer of
  // ToolInfoArgs::lines.
  cmd.arg(rec::opt_arg("lines", "Number of trailing stdout/stderr lines to show per stream")
              .parser(ValueParser::usize())
              .default_value("20"));
  cmd.arg(rec::flag_arg("json", "Emit a JSON object instead of the human-readable view"));
  return cmd;
}

// The lines value comes from the command line or from the default of 20, so it is a plain number
// and not an optional.
Result<ToolInfoArgs> ToolInfoArgs::from_arg_matches(const ArgMatches& m) {
  ToolInfoArgs r;
  r.reference = rec::optional<std::string>(m, "reference");
  r.pid = rec::optional<std::uint32_t>(m, "pid");
  r.lines = DORV_TRY(rec::required<std::uint64_t>(m, "lines"));
  r.json = DORV_TRY(rec::flag(m, "json"));
  return r;
}

// Registers five subcommands. `run` and `list` declare their arguments inline, while `log`,
// `ledger` and `info` take theirs from a record type that also does the reading.
Command& ToolCommand::augment_subcommands(Command& cmd) {
  Command run = sub("run",
                    "Invoke a bundled tool by its `~/.dorv/tools/`-relative path, forwarding any "
                    "trailing args to the tool. Example: `dorv tool run github/pr_merge_watch.py "
                    "404`. A resumable watchdog timeout returns 124 with `status: in-progress` on "
                    "stderr; invoke the same tool again to keep watching. Exit 0 means the tool "
                    "itself completed successfully");
  rec::group(run, "Run", {"rel_path", "args"});
  // Must be added before the word list: positionals are filled in order, and the list takes
  // everything that follows. In `tool run github/pr_merge_watch.py 404`, the path is the first
  // word and args holds `404`.
  run.arg(rec::pos_arg("rel_path", "Path under `~/.dorv/tools/` (e.g. `github/pr_merge_watch.py`)")
              .required());
  run.arg(raw_words("args",
                    "Arguments forwarded verbatim to the tool. Use `--` to pass flags the dorv "
                    "parser would otherwise consume"));
  cmd.subcommand(std::move(run));

  Command list =
      sub("list", "List tool invocations in the current dorv session \u2014 slice 3 of #427");
  rec::group(list, "List", {"json", "long"});
  // The ids `json` and `long` are local to this subcommand; other subcommands can reuse `json`
  // because each has its own matches.
  list.arg(rec::flag_arg("json", "Emit a JSON array instead of the human-readable table"));
  list.arg(rec::flag_arg("long", "Show the long-form `<session-pid>-<tool-id>` ID in the table"));
  cmd.subcommand(std::move(list));

  // The record supplies only the arguments; the name and the description are set here. `ledger`
  // and `info` below follow the same pattern.
  Command log("log");
  ToolLogArgs::augment_args(log);
  log.about(
      "Query the full JSONL log of one invocation with optional filters \u2014 slice 4 of #427");
  log.clear_long_about();
  cmd.subcommand(std::move(log));

  Command ledger("ledger");
  ToolLedgerArgs::augment_args(ledger);
  ledger.about("History of tool invocations matching optional filters \u2014 slice 4 of #427");
  ledger.clear_long_about();
  cmd.subcommand(std::move(ledger));

  Command info("info");
  ToolInfoArgs::augment_args(info);
  info.about(
      "Show current state + last N lines of stdout/stderr for one invocation \u2014 slice 3 of "
      "#427");
  info.clear_long_about();
  cmd.subcommand(std::move(info));
  return cmd;
}

// Turns the chosen subcommand into one alternative of the variant. Two branches fill their struct
// field by field, and the other three hand the nested matches to the record's own reader and wrap
// the result.
Result<ToolCommand> ToolCommand::from_arg_matches(const ArgMatches& m) {
  auto n = DORV_TRY(rec::nested(m));
  auto& [name, sm] = n;
  if (name == "run") {
    Run r;
    r.rel_path = DORV_TRY(rec::required<std::string>(*sm, "rel_path"));
    // Keeps the forwarded words in the order typed, one string per word, so a word containing
    // spaces is not split again.
    r.args = rec::list<std::string>(*sm, "args");
    return ToolCommand{r};
  }
  if (name == "list") {
    List l;
    l.json = DORV_TRY(rec::flag(*sm, "json"));
    // The id is `long`, but the field carries an underscore because long is a C++ keyword.
    l.long_ = DORV_TRY(rec::flag(*sm, "long"));
    return ToolCommand{l};
  }
  if (name == "log") {
    // The nested matches are passed on, since ids such as `reference` were declared on the
    // subcommand and not on its parent.
    auto a = DORV_TRY(ToolLogArgs::from_arg_matches(*sm));
    return ToolCommand{Log{a}};
  }
  if (name == "ledger") {
    auto a = DORV_TRY(ToolLedgerArgs::from_arg_matches(*sm));
    return ToolCommand{Ledger{a}};
  }
  if (name == "info") {
    auto a = DORV_TRY(ToolInfoArgs::from_arg_matches(*sm));
    return ToolCommand{Info{a}};
  }
  // Reached when a subcommand is registered above but has no branch here, so add both together.
  return std::unexpected(Error::invalid_subcommand(name));
}

// Options for dorv come first and the command to run comes last. With `test run --bucket e2e --
// ctest -R net`, bucket is `e2e` and command is `ctest`, `-R`, `net`.
Command& TestRunArgs::augment_args(Command& cmd) {
  rec::group(cmd, "TestRunArgs", {"bucket", "target", "command"});
  // The bucket is free text for the parser; the four names appear only in the help.
  cmd.arg(rec::opt_arg("bucket", "Bucket this run belongs to: unit | integration | e2e | smoke")
              .default_value("unit"));
  cmd.arg(rec::opt_arg("target",
                       "Optional test filter/target, recorded alongside the duration so a future "
                       "query can localize \"which one is slow\""));
  cmd.arg(raw_words("command", "The command to run, after `--`"));
  return cmd;
}

// Bucket can be read as required thanks to its default, while target stays unset when it was not
// given.
Result<TestRunArgs> TestRunArgs::from_arg_matches(const ArgMatches& m) {
  TestRunArgs r;
  r.bucket = DORV_TRY(rec::required<std::string>(m, "bucket"));
  r.target = rec::optional<std::string>(m, "target");
  r.command = rec::list<std::string>(m, "command");
  return r;
}

// The output directory has no default and must be given, in contrast to the optional time limit.
Command& TestCaptureArgs::augment_args(Command& cmd) {
  rec::group(cmd, "TestCaptureArgs", {"output_dir", "timeout_secs", "command"});
  cmd.arg(
      rec::opt_arg("output_dir", "Directory verified by the host-specific privacy implementation")
          .parser(ValueParser::path())
          .required());
  // Without a default, an omitted limit stays unset, which the help text describes as no limit; no
  // special number stands for it.
  cmd.arg(rec::opt_arg("timeout_secs",
                       "Explicit time limit for the child and its output writers (default: none)")
              .parser(ValueParser::u64()));
  cmd.arg(raw_words("command", "Command to execute, after `--`"));
  return cmd;
}

// A missing output directory ends the function with an error before the other fields are read.
Result<TestCaptureArgs> TestCaptureArgs::from_arg_matches(const ArgMatches& m) {
  TestCaptureArgs r;
  r.output_dir = DORV_TRY(rec::required<std::filesystem::path>(m, "output_dir"));
  r.timeout_secs = rec::optional<std::uint64_t>(m, "timeout_secs");
  r.command = rec::list<std::string>(m, "command");
  return r;
}

// Registers `run`, `capture` and `stats`. The first two share their arguments with a record type,
// and `stats` declares its own inline.
Command& TestCommand::augment_subcommands(Command& cmd) {
  Command run("run");
  TestRunArgs::augment_args(run);
  run.about("Run a test command, recording its duration and the pre-run CPU load");
  run.clear_long_about();
  cmd.subcommand(std::move(run));

  Command capture("capture");
  TestCaptureArgs::augment_args(capture);
  capture.about("Capture test output for the bounded report tool");
  capture.clear_long_about();
  // Hidden only affects the help listing. The subcommand is still parsed and has its own branch in
  // from_arg_matches.
  capture.hidden();
  cmd.subcommand(std::move(capture));

  Command stats = sub("stats", "Report per-bucket runtime statistics");
  rec::group(stats, "Stats", {"bucket", "json"});
  // No default here, unlike the bucket of `run`: leaving it out means all buckets, not `unit`.
  stats.arg(rec::opt_arg("bucket", "Limit the report to one bucket"));
  stats.arg(rec::flag_arg("json", "Machine-readable output for agent consumption"));
  cmd.subcommand(std::move(stats));
  return cmd;
}

// The names do not overlap, so the order of the branches does not matter. An error from a record's
// reader is passed on unchanged.
Result<TestCommand> TestCommand::from_arg_matches(const ArgMatches& m) {
  auto n = DORV_TRY(rec::nested(m));
  auto& [name, sm] = n;
  if (name == "run") {
    auto a = DORV_TRY(TestRunArgs::from_arg_matches(*sm));
    return TestCommand{Run{a}};
  }
  if (name == "stats") {
    Stats s;
    s.bucket = rec::optional<std::string>(*sm, "bucket");
    s.json = DORV_TRY(rec::flag(*sm, "json"));
    return TestCommand{s};
  }
  if (name == "capture") {
    auto a = DORV_TRY(TestCaptureArgs::from_arg_matches(*sm));
    return TestCommand{Capture{a}};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

}  // namespace dorv::cli
