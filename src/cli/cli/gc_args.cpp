/*
 * Declares the options of the `gc` subcommands on the command-line engine and turns the parsed
 * matches back into typed records. A record and the parser meet only through id strings:
 * augment_args adds arguments to a Command before parsing, and from_arg_matches reads the same ids
 * from the resulting ArgMatches. GcCommand sits on top, building the subcommands with the records'
 * augment_args and, after the parse, choosing a reader by the subcommand's name. Some rules
 * between options are declared as conflicts, which the engine checks; others are only told in the
 * help texts.
 */
#include "cli/cli/gc_args.hpp"

namespace dorv::cli {
namespace {

constexpr const char* kDryRunHelp = "Preview the removal plan without touching anything";
constexpr const char* kKindAliasHelp = "Compatibility alias for the positional `KIND`";

// The id stays older_than, which the readers look up; only the name shown for the value becomes
// DURATION. The value is read back as text, so `2d` reaches the record as that string and is not
// converted here.
Arg older_than_arg(const char* help) {
  return rec::opt_arg("older_than", help).value_name("DURATION");
}

// Two spellings of one choice: `gc prune trash` fills kind_pos, `gc prune --kind trash` fills
// kind, and giving both is a conflict error, so a parsed record does not hold two kinds.
void add_kind_pair(Command& cmd, const char* positional_help) {
  cmd.arg(rec::pos_arg("kind_pos", positional_help).value_name("KIND").conflicts_with("kind"));
  cmd.arg(rec::opt_arg("kind", kKindAliasHelp).conflicts_with("kind_pos"));
}

// Has to run after the record's augment_args, so that the text given here replaces any about text
// set there. With the long text cleared, `--help` falls back to the same about text as `-h`.
void finish(Command& c, std::string about) {
  c.about(std::move(about));
  c.clear_long_about();
}

}  // namespace

// `--targets` and `--kind` exclude each other, while `--json` combines with either: `gc list
// --targets --json` parses, `gc list --targets --kind trash` is an error.
Command& GcListArgs::augment_args(Command& cmd) {
  rec::group(cmd, "GcListArgs", {"json", "targets", "kind"});
  cmd.arg(
      rec::flag_arg("json", "Issue #135: emit a JSON array instead of the human-readable table"));
  cmd.arg(
      rec::flag_arg("targets", "Report daemon-cached Rust target sizes across repository worktrees")
          .conflicts_with("kind"));
  cmd.arg(rec::opt_arg("kind", "Restrict to a single managed kind (e.g. `worktree`, `trash`)")
              .conflicts_with("targets"));
  return cmd;
}

// A renamed id has to change here and in augment_args together, because reading an undeclared flag
// is a program fault, not a user error. An absent `--kind` is no error and leaves the optional
// empty.
Result<GcListArgs> GcListArgs::from_arg_matches(const ArgMatches& m) {
  GcListArgs r;
  r.json = DORV_TRY(rec::flag(m, "json"));
  r.targets = DORV_TRY(rec::flag(m, "targets"));
  r.kind = rec::optional<std::string>(m, "kind");
  return r;
}

// No argument is marked required here, so whether a kind or `--yes` is needed is for the code that
// takes the record to decide.
Command& GcPruneArgs::augment_args(Command& cmd) {
  rec::group(cmd, "GcPruneArgs", {"dry_run", "yes", "older_than", "kind_pos", "kind"});
  cmd.arg(rec::flag_arg("dry_run", kDryRunHelp));
  cmd.arg(rec::flag_arg("yes", "Confirm a prune without an age limit (it empties the kind)")
              .short_('y'));
  cmd.arg(
      older_than_arg("Only affect entries created longer ago than this duration (e.g. `2d`, "
                     "`48h`). Overrides the per-kind default prune window"));
  add_kind_pair(cmd,
                "Managed kind to prune (e.g. `worktree`, `uv-cache`, `trash`), or `all` for every "
                "managed kind (issue #506)");
  return cmd;
}

// The two kind spellings are copied separately rather than merged, so a caller looking for the
// kind has to check both fields.
Result<GcPruneArgs> GcPruneArgs::from_arg_matches(const ArgMatches& m) {
  GcPruneArgs r;
  r.dry_run = DORV_TRY(rec::flag(m, "dry_run"));
  r.yes = DORV_TRY(rec::flag(m, "yes"));
  r.older_than = rec::optional<std::string>(m, "older_than");
  r.kind_pos = rec::optional<std::string>(m, "kind_pos");
  r.kind = rec::optional<std::string>(m, "kind");
  return r;
}

// The ids are those of GcPruneArgs, but the help differs: a purge without `--older-than` is said
// to remove every entry, while for prune that option overrides the kind's default window. Keep
// this in mind before sharing more of the texts.
Command& GcPurgeArgs::augment_args(Command& cmd) {
  rec::group(cmd, "GcPurgeArgs", {"dry_run", "yes", "older_than", "kind_pos", "kind"});
  cmd.arg(rec::flag_arg("dry_run", kDryRunHelp));
  cmd.arg(rec::flag_arg("yes", "Skip the interactive confirmation prompt").short_('y'));
  cmd.arg(
      older_than_arg("Only affect entries created longer ago than this duration (e.g. `2d`, "
                     "`48h`). Without it, purge removes every entry"));
  add_kind_pair(cmd,
                "Managed kind to purge (e.g. `worktree`, `uv-cache`, `trash`), or `all` for every "
                "managed kind (issue #506)");
  return cmd;
}

Result<GcPurgeArgs> GcPurgeArgs::from_arg_matches(const ArgMatches& m) {
  GcPurgeArgs r;
  r.dry_run = DORV_TRY(rec::flag(m, "dry_run"));
  r.yes = DORV_TRY(rec::flag(m, "yes"));
  r.older_than = rec::optional<std::string>(m, "older_than");
  r.kind_pos = rec::optional<std::string>(m, "kind_pos");
  r.kind = rec::optional<std::string>(m, "kind");
  return r;
}

// No kind argument is declared, since the command covers every managed kind. `--purge` carries no
// requires_ rule, so `gc all --purge` parses with purge true and yes false; the need for `--yes`
// told in the help is for the running code to enforce.
Command& GcAllArgs::augment_args(Command& cmd) {
  rec::group(cmd, "GcAllArgs", {"purge", "dry_run", "yes", "older_than"});
  cmd.arg(rec::flag_arg("purge", "Purge every managed kind instead of pruning stale entries"));
  cmd.arg(rec::flag_arg("dry_run", kDryRunHelp));
  cmd.arg(
      rec::flag_arg("yes", "Required with `--purge`, and to confirm a prune without `--older-than`")
          .short_('y'));
  cmd.arg(older_than_arg(
      "Only affect entries created longer ago than this duration (e.g. `2d`, `48h`)"));
  return cmd;
}

Result<GcAllArgs> GcAllArgs::from_arg_matches(const ArgMatches& m) {
  GcAllArgs r;
  r.purge = DORV_TRY(rec::flag(m, "purge"));
  r.dry_run = DORV_TRY(rec::flag(m, "dry_run"));
  r.yes = DORV_TRY(rec::flag(m, "yes"));
  r.older_than = rec::optional<std::string>(m, "older_than");
  return r;
}

Command& GcKeepArgs::augment_args(Command& cmd) {
  rec::group(cmd, "GcKeepArgs", {"path", "remove", "list"});
  // The path parser makes the value readable as std::filesystem::path in from_arg_matches. Left at
  // the default Text type, that read would be a type mismatch, which the engine treats as a
  // program fault.
  cmd.arg(rec::pos_arg("path", "Path to keep. Defaults to the current directory")
              .parser(ValueParser::path())
              .conflicts_with("list"));
  cmd.arg(rec::flag_arg("remove", "Release a previously kept path instead").conflicts_with("list"));
  // `--list` excludes both others, but path and `--remove` go together: `gc keep some/dir
  // --remove` parses with both fields set, `gc keep --list --remove` is rejected.
  cmd.arg(rec::flag_arg("list", "Print the kept paths").conflicts_with_all({"path", "remove"}));
  return cmd;
}

// An omitted path stays empty; the current directory promised in the help is not filled in here,
// so the caller has to supply it.
Result<GcKeepArgs> GcKeepArgs::from_arg_matches(const ArgMatches& m) {
  GcKeepArgs r;
  r.path = rec::optional<std::filesystem::path>(m, "path");
  r.remove = DORV_TRY(rec::flag(m, "remove"));
  r.list = DORV_TRY(rec::flag(m, "list"));
  return r;
}

// No conflicts or requirements are declared between these flags, so `gc branches --keep-remote`
// parses with retire false even though the help ties it to `--retire`.
Command& GcBranchesArgs::augment_args(Command& cmd) {
  rec::group(cmd, "GcBranchesArgs",
             {"retire", "keep_remote", "sweep_remote", "archive_stale", "no_fetch", "json"});
  cmd.arg(rec::flag_arg("retire",
                        "Switch off a landed current branch, fast-forward the default branch, and "
                        "delete every landed local branch (and its `origin` copy)"));
  cmd.arg(rec::flag_arg("keep_remote", "With `--retire`, leave the `origin` copies alone"));
  cmd.arg(rec::flag_arg("sweep_remote",
                        "Also judge `origin` branches that have no local branch; with `--retire`, "
                        "delete the ones a merged PR's exact head proves landed"));
  cmd.arg(rec::flag_arg("archive_stale",
                        "Archive every `stale` branch (unlanded, untouched for 14 days) at "
                        "`refs/dorv/archive/<branch>`, then delete it; with `--sweep-remote`, also "
                        "on `origin`. Restore with `git switch -c <b> refs/dorv/archive/<b>`"));
  cmd.arg(rec::flag_arg("no_fetch", "Do not `git fetch --prune origin` first"));
  cmd.arg(rec::flag_arg("json", "Emit JSON instead of the table"));
  return cmd;
}

Result<GcBranchesArgs> GcBranchesArgs::from_arg_matches(const ArgMatches& m) {
  GcBranchesArgs r;
  r.retire = DORV_TRY(rec::flag(m, "retire"));
  r.keep_remote = DORV_TRY(rec::flag(m, "keep_remote"));
  r.sweep_remote = DORV_TRY(rec::flag(m, "sweep_remote"));
  r.archive_stale = DORV_TRY(rec::flag(m, "archive_stale"));
  r.no_fetch = DORV_TRY(rec::flag(m, "no_fetch"));
  r.json = DORV_TRY(rec::flag(m, "json"));
  return r;
}

// Names added here must also appear in from_arg_matches and has_subcommand. One added only here
// would parse and then come back as an unrecognized subcommand.
Command& GcCommand::augment_subcommands(Command& cmd) {
  // A null attach stands for a subcommand without options of its own, as with reconcile. The
  // command is completed first and moved into the parent last.
  auto add = [&cmd](std::string name, Command& (*attach)(Command&), std::string about) {
    Command c(std::move(name));
    if (attach) attach(c);
    finish(c, std::move(about));
    cmd.subcommand(std::move(c));
  };
  add("list", GcListArgs::augment_args, "Print tracked entries, newest first");
  add("prune", GcPruneArgs::augment_args,
      "Drop stale/unreferenced entries for one managed kind, or `all`");
  add("purge", GcPurgeArgs::augment_args,
      "Remove all entries for one managed kind, or `all`. Destructive; requires `--yes`");
  add("all", GcAllArgs::augment_args, "Operate across every managed kind. Defaults to safe prune");
  add("reconcile", nullptr,
      "Walk `.claude/worktrees/` in the current repo and insert any previously-untracked worktree "
      "directories");
  add("keep", GcKeepArgs::augment_args,
      "Issue #2101: pin a worktree (default: the current directory) so the daemon never reclaims "
      "it. Bare `--list` prints the kept paths");
  add("branches", GcBranchesArgs::augment_args,
      "RA-230: judge this checkout's local branches with squash-aware evidence (merged PR head or "
      "patch match) and, with `--retire`, switch back to the default branch and delete the landed "
      "ones");
  return cmd;
}

// The record's reader gets the nested matches, not m: for `gc prune --dry-run`, name is `prune`
// and dry_run is looked up in *sm. The wrapper type, here Prune, then selects the variant
// alternative.
Result<GcCommand> GcCommand::from_arg_matches(const ArgMatches& m) {
  const auto sub = DORV_TRY(rec::nested(m));
  const std::string_view name = sub.first;
  const ArgMatches* sm = sub.second;
  if (name == "list") {
    auto a = DORV_TRY(GcListArgs::from_arg_matches(*sm));
    return GcCommand{List{a}};
  }
  if (name == "prune") {
    auto a = DORV_TRY(GcPruneArgs::from_arg_matches(*sm));
    return GcCommand{Prune{a}};
  }
  if (name == "purge") {
    auto a = DORV_TRY(GcPurgeArgs::from_arg_matches(*sm));
    return GcCommand{Purge{a}};
  }
  if (name == "all") {
    auto a = DORV_TRY(GcAllArgs::from_arg_matches(*sm));
    return GcCommand{All{a}};
  }
  // No options are declared for reconcile, so its nested matches are not read.
  if (name == "reconcile") return GcCommand{Reconcile{}};
  if (name == "keep") {
    auto a = DORV_TRY(GcKeepArgs::from_arg_matches(*sm));
    return GcCommand{Keep{a}};
  }
  if (name == "branches") {
    auto a = DORV_TRY(GcBranchesArgs::from_arg_matches(*sm));
    return GcCommand{Branches{a}};
  }
  // A name matching no branch becomes an InvalidSubcommand error that quotes it and keeps it as
  // the offending word.
  return std::unexpected(Error::invalid_subcommand(name));
}

bool GcCommand::has_subcommand(std::string_view name) {
  // The match is exact and case-sensitive, so `Prune` and an empty name give false. `all` is the
  // subcommand here, not the kind word that prune and purge accept.
  for (auto n : {"list", "prune", "purge", "all", "reconcile", "keep", "branches"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace dorv::cli
