/*
 * Declares and reads back the arguments of three commands, using string ids to connect the two
 * steps. The augment functions also hold the rules that the parser enforces: numeric ranges,
 * required values and options that exclude each other. The readers repeat none of these checks, so
 * they rely on matches that came from a Command set up here. Several ids differ from the option
 * the user types, and the readers use the id.
 */
#include "cli/cli/work_args.hpp"

#include <fmt/format.h>

#include <limits>

namespace dorv::cli {

// Only loop_count has a default. Task is optional because `--message` alone is a valid use, and
// settings may also come from a `loop.json` file.
Command& LoopArgs::augment_args(Command& cmd) {
  rec::group(cmd, "LoopArgs",
             {"task", "loop_count", "min_iterations", "refresh", "no_done", "done", "repeat",
              "interval", "message", "config"});
  cmd.arg(rec::pos_arg("task", "Prompt text, path to a local file, or a GH issue/PR URL"));
  // The default is parsed like typed input and gives 50, the same as the initializer in LoopArgs.
  cmd.arg(rec::opt_arg("loop_count", "Maximum number of iterations")
              .parser(ValueParser::u32())
              .default_value("50"));
  // The range starts at 1, so 0 is refused while parsing. No comparison with loop_count takes
  // place here: `--loop-count 5 --min-iterations 9` gets through the parser with both values
  // intact.
  cmd.arg(rec::opt_arg("min_iterations",
                       "Earliest iteration that can accept DONE. BLOCKED can still stop the loop")
              .parser(ValueParser::u32().range(1, std::numeric_limits<std::uint32_t>::max())));
  cmd.arg(rec::flag_arg("refresh", "Force re-fetch of a cached GH issue/PR body"));
  // The alias lets the older-looking spelling set the same id, so the reader needs just one
  // lookup. Asking for no marker and for a custom marker at once makes no sense, hence the
  // conflict.
  cmd.arg(rec::flag_arg("no_done", "Do not inject the DONE/BLOCKED marker contract into the prompt")
              .alias("no-done-marker")
              .conflicts_with("done"));
  // States the same conflict from the other side. Unlike `no_done`, this option takes a value, so
  // the record stores text and not a bool.
  cmd.arg(
      rec::opt_arg("done", "Re-enable the DONE/BLOCKED contract using a custom DONE marker path")
          .conflicts_with("no_done"));
  // The pause here is between whole loops, while `interval` below is between iterations of one
  // loop. Both are kept as text.
  cmd.arg(rec::opt_arg("repeat",
                       "Re-run the loop after it completes, sleeping for the given duration "
                       "between runs (for example `30s`, `5m`, `1h`)"));
  cmd.arg(rec::opt_arg("interval",
                       "Wait this long between iterations (for example `30s`, `5m`, `1h`). Without "
                       "it the next iteration starts as soon as the previous one exits, which "
                       "re-pays the whole prompt on every pass"));
  cmd.arg(rec::opt_arg("message",
                       "Queue a message for the next loop iteration (delivered via "
                       "`.dorv/loop/NEXT_MESSAGE.md`). Without a task, queue and exit"));
  cmd.arg(rec::opt_arg("config",
                       "Read loop settings from this `loop.json` instead of the implicit "
                       "`<git-root>/loop.json`. CLI flags override file values"));
  return cmd;
}

// Most fields are optional and stay unset when not given, so later code can tell an omitted
// setting from a typed one. The loop count is always filled, so the record alone does not show
// whether 50 was typed or defaulted.
Result<LoopArgs> LoopArgs::from_arg_matches(const ArgMatches& m) {
  LoopArgs r;
  r.task = rec::optional<std::string>(m, "task");
  r.loop_count = DORV_TRY(rec::required<std::uint32_t>(m, "loop_count"));
  r.min_iterations = rec::optional<std::uint32_t>(m, "min_iterations");
  r.refresh = DORV_TRY(rec::flag(m, "refresh"));
  r.no_done = DORV_TRY(rec::flag(m, "no_done"));
  r.done = rec::optional<std::string>(m, "done");
  r.repeat = rec::optional<std::string>(m, "repeat");
  r.interval = rec::optional<std::string>(m, "interval");
  r.message = rec::optional<std::string>(m, "message");
  r.config = rec::optional<std::string>(m, "config");
  return r;
}

// One command with five modes that exclude each other, plus org, git_ref and json, which have no
// conflicts declared and can accompany a mode.
Command& SetSoulArgs::augment_args(Command& cmd) {
  rec::group(cmd, "SetSoulArgs",
             {"source", "org", "git_ref", "show", "clear", "refresh", "auto_org", "json"});
  // Each of the five modes names the later ones; the parser enforces conflicts both ways, so at
  // most one of a source, --show, --clear, --refresh and --auto-org stands in one command.
  cmd.arg(
      rec::pos_arg("source", fmt::format("Git repository URL, raw HTTP(S) SOUL.md URL, or local "
                                         "directory/file path. When omitted with `--org <org>`, "
                                         "defaults to `https://{}/<org>/.github`",
                                         kSoulForgeHost))
          .conflicts_with_all({"show", "clear", "refresh", "auto_org"}));
  // Left out of the conflict lists on purpose of use: it narrows other modes, as in `--clear --org
  // orbek-hq`, which removes only that binding.
  cmd.arg(rec::opt_arg("org",
                       "Bind or target a git repo org/owner (e.g. `orbek-hq`) so every repo "
                       "executed from that org automatically attaches this soul"));
  // The id stays `git_ref`, but the user types `--ref`. Conflict lists, the group and the reader
  // all refer to the id.
  cmd.arg(
      rec::opt_arg("git_ref", "Optional git branch or tag to check out for a git soul repository")
          .long_("ref")
          .value_name("REF"));
  // Does not list `source`, since source already names this one. Following the chain, `--show
  // --refresh` is refused by this line.
  cmd.arg(
      rec::flag_arg("show", "Show configured souls, current-repo org resolution, and cached skills")
          .conflicts_with_all({"clear", "refresh", "auto_org"}));
  cmd.arg(rec::flag_arg("clear",
                        "Remove the configured default soul (or the `--org` binding when given)")
              .conflicts_with_all({"refresh", "auto_org"}));
  cmd.arg(rec::flag_arg("refresh", "Force an immediate cache refresh of configured remote soul(s)")
              .conflicts_with("auto_org"));
  // Takes a value and is not a plain flag, because three states matter: opt in, opt out and leave
  // the setting alone.
  cmd.arg(rec::opt_arg("auto_org",
                       "Opt in or out (`true`/`false`) of automatic GitHub `<org>/.github` soul "
                       "discovery")
              .value_name("BOOL")
              .parser(ValueParser::boolean()));
  cmd.arg(rec::flag_arg("json", "Emit machine-readable JSON output"));
  return cmd;
}

// Does not check which mode was chosen; the conflicts declared above have already limited that.
Result<SetSoulArgs> SetSoulArgs::from_arg_matches(const ArgMatches& m) {
  SetSoulArgs r;
  r.source = rec::optional<std::string>(m, "source");
  r.org = rec::optional<std::string>(m, "org");
  r.git_ref = rec::optional<std::string>(m, "git_ref");
  r.show = DORV_TRY(rec::flag(m, "show"));
  r.clear = DORV_TRY(rec::flag(m, "clear"));
  r.refresh = DORV_TRY(rec::flag(m, "refresh"));
  // Unset when the option is missing. Test for a value first, as `--auto-org false` gives an
  // engaged optional that holds false.
  r.auto_org = rec::optional<bool>(m, "auto_org");
  r.json = DORV_TRY(rec::flag(m, "json"));
  return r;
}

// Two of the three ids differ from the typed option names, so look arguments up by id.
Command& WorkflowArgs::augment_args(Command& cmd) {
  rec::group(cmd, "WorkflowArgs", {"script", "args_json", "resume"});
  cmd.arg(rec::pos_arg("script", "Path to the workflow script (`.js`)").required());
  // Typed as `--args`. The text is stored as given, and no JSON parser is attached here.
  cmd.arg(rec::opt_arg("args_json", "JSON value exposed to the script as the global `args`")
              .long_("args"));
  // Typed as `--reuse`; the id and the field keep the name `resume`.
  cmd.arg(rec::flag_arg("resume",
                        "Reuse cached results of agent() calls whose inputs are unchanged (named "
                        "`--reuse` because `--resume` belongs to the harness)")
              .long_("reuse"));
  return cmd;
}

// A missing script is an error, while missing JSON simply leaves args_json unset.
Result<WorkflowArgs> WorkflowArgs::from_arg_matches(const ArgMatches& m) {
  WorkflowArgs r;
  r.script = DORV_TRY(rec::required<std::string>(m, "script"));
  r.args_json = rec::optional<std::string>(m, "args_json");
  r.resume = DORV_TRY(rec::flag(m, "resume"));
  return r;
}

}  // namespace dorv::cli
