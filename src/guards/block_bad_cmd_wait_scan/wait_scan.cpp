/*
 * Refuses shell commands that wait by hand: endless loops, long sleeps, sleeps paired with GitHub
 * polls, unbounded `tail -f`, and commands that only pretend to wait. check_hand_written_wait runs
 * the scan and turns a finding into the refusal text, unless an override is accepted. The scan
 * strips wrappers such as `timeout` from each command, collects flags and sleeps over the whole
 * line, and then decides from the combination. Heredocs and script files are parsed and scanned by
 * the same function one level deeper, so every recursive step must pass on a higher depth.
 */
#include "guards/block_bad_cmd_wait_scan/wait_scan.hpp"

#include <algorithm>
#include <cmath>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_wait_scan {

using block_bad_cmd::effective_argv;
using shell_ast::command_words::unquoted_basename_lower;

// An unset or blank variable falls back to `tap`, so the prefix is never empty.
std::string gate_prefix() {
  auto v = common::env::get("DORV_CMD_GATE_PREFIX");
  std::string t = v ? std::string(common::utf8::trim_white_space(*v)) : std::string();
  return t.empty() ? std::string("tap") : t;
}

// Part of every refusal, whichever wait was found.
const std::string_view kNeverPollAdvice =
    "Never poll. Choose by declared capabilities, not the tool name: an exec_command session via "
    "write_stdin (empty input, same session, until exit); run_in_background plus its completion "
    "notification; or a bounded foreground waiter with its own deadline (`dorv ci`, `fenk ci run "
    "--wait`, `pr_merge_watch`). If unsure, probe a harmless local process.";
// Added only when the finding sets pr_advice, that is when the wait concerns GitHub.
const std::string_view kPrWatchAdvice =
    "For a PR start `dorv tool run github/pr_merge_watch.py -- <PR> --repo OWNER/NAME --timeout "
    "540` once. The default scope is branch-required checks; use `--require '.*'` for all "
    "reported checks (overrides branch protection), and `--no-cancel` if runs must remain intact. "
    "Exit 0/green continues the already-authorized next action only for the selected scope; 1/2 "
    "require failure/review diagnosis; 64 means correct the command. It also waits for the merge "
    "itself: a PR in a merge queue or set to auto-merge is followed until it is MERGED (exit 0) "
    "or ejected (13, naming the failing merge-group job or the removal reason); `--no-merge-wait` "
    "stops at green instead. Never poll `gh pr view` for a merge. Exit 4 is incomplete: "
    "revalidate the same CI and watch again after this process exits. Exit 124 with status "
    "in-progress is a resumable watchdog result: reuse the same args after the wrapper has "
    "stopped the process. Never restart a live session. A blocked goal needs the runtime's "
    "supported resume action; if none is available, report that user resume is needed rather "
    "than claiming it is active. For an Actions run with no PR (workflow_dispatch, schedule, "
    "push) start `dorv tool run github/run_watch.py -- <RUN_ID> --repo OWNER/NAME` once in the "
    "background instead: exit 0 green, 1 on the first failed job (`--cancel` also cancels the "
    "run), 124 resumable timeout.";

namespace {

// Added only to findings for a lone command that does nothing, such as `true`; the leading space
// joins it to the advice before it.
constexpr std::string_view kNothingChanged =
    " Nothing changed while it ran, so asking again returns the same answer at the price of one "
    "more full turn. If a background task is already running, ending the turn is the wait: its "
    "completion notification wakes you.";

// This and the following descriptions are put after "Refused ", so each has to stay a noun phrase
// without a final full stop.
constexpr std::string_view kBareColon = "a bare `:`, which returns at once and waits for nothing";
constexpr std::string_view kBareTrue = "a bare `true`, which returns at once and waits for nothing";
constexpr std::string_view kZeroSleep = "`sleep 0`, which is not a wait";
constexpr std::string_view kEchoWait = "`echo waiting`, which reports a wait instead of waiting";
constexpr std::string_view kPythonLoop = "a Python loop that sleeps";
constexpr std::string_view kWatcherLoop =
    "a native PR watcher (`gh pr checks --watch`) retried in a loop";
constexpr std::string_view kUnbounded = "a `while`/`until`/infinite `for` loop";
constexpr std::string_view kFollow = "`tail -f`/`--follow` without `timeout`";
constexpr std::string_view kSleepingFor = "a `for` loop that sleeps between iterations";
constexpr std::string_view kWatcherOutside =
    "a native PR watcher (`gh pr checks --watch` outside a dorv gh-shim session)";
constexpr std::string_view kWatch = "`watch`";
constexpr std::string_view kSleepPoll = "a `sleep` chained to a GitHub status poll";
constexpr std::string_view kLongSleep = "a `sleep` longer than 60 s, or of non-literal length";

// Positional words of a `gh` command: options dropped, -R/--repo/--hostname with their value.
std::vector<std::string> gh_positionals(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The value must be skipped as well, or it would be taken for the subcommand: `gh -R a/b pr
    // view 5` has to yield `pr`, `view`, `5`. Values of other options may stay in the list, since
    // callers look only at the first two entries.
    if (w == "-R" || w == "--repo" || w == "--hostname") {
      ++i;
      continue;
    }
    if (!w.empty() && w[0] == '-') continue;
    out.push_back(w);
  }
  return out;
}

std::string joined(const std::vector<std::string>& w, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < w.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += w[i];
  }
  return out;
}

// Decides among the findings that need no loop, and the first match wins. The order therefore
// fixes which description the user sees when several apply.
std::optional<WaitFinding> chain(bool o, const WaitScanContext& ctx, bool t, bool watch,
                                 bool chained, bool advice, const std::vector<SleepEntry>& sleeps) {
  // The callback takes precedence over the stored flag and is called only when a watcher runs
  // outside the shim.
  if (o && (ctx.read_fail_fast ? ctx.read_fail_fast() : ctx.fail_fast))
    return WaitFinding{std::string(kWatcherOutside), advice, false};
  if (t) return WaitFinding{std::string(kFollow), advice, false};
  if (watch) return WaitFinding{std::string(kWatch), advice, false};
  // A sleep chained to a poll always carries the PR advice, whatever the caller passed in
  // `advice`.
  if (chained) return WaitFinding{std::string(kSleepPoll), true, false};
  // Each sleep is judged alone, not their sum: `sleep 60` passes and `sleep 61` does not. A length
  // that could not be read counts as too long, even where its `seconds` is 0.
  for (const auto& s : sleeps)
    if (!s.literal || s.seconds > 60.0) return WaitFinding{std::string(kLongSleep), advice, false};
  return std::nullopt;
}

}  // namespace

// Returns the words behind a wrapper's own options; `valued` lists the options whose value is a
// separate word. For `nice -n 5 sleep 90` the index goes from 1 to 3 and `sleep 90` remains. The
// result is empty if nothing follows, and there is none if a listed option lacks its value.
std::optional<std::vector<std::string>> skip_wrapper_options(
    const std::vector<std::string>& words, const std::vector<std::string_view>& valued) {
  std::size_t i = 1;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.empty() || w[0] != '-' || w == "-") break;
    if (std::find(valued.begin(), valued.end(), w) != valued.end()) {
      if (i + 1 >= words.size()) return std::nullopt;
      i += 2;
      continue;
    }
    // Options that carry their value in the same word, such as `--signal=KILL`, also end up here
    // and take one step.
    ++i;
  }
  return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

Unwrapped unwrap_wrapped_argv(std::vector<std::string> words) {
  return unwrap_wrapped_argv(std::move(words), gate_prefix());
}

// Peels one wrapper per round, so that nested ones come off from the outside in. `FOO=1 timeout
// 300 nohup tail -f x` loses the assignment, `timeout` and 300 in the first round and `nohup` in
// the second, leaving `tail -f x` with timeout_seen set. At most 12 rounds are made.
Unwrapped unwrap_wrapped_argv(std::vector<std::string> words, std::string_view prefix) {
  Unwrapped out;
  for (int round = 0; round < 12; ++round) {
    while (!words.empty() && block_bad_cmd::is_env_assignment_word(words[0]))
      words.erase(words.begin());
    if (words.empty()) break;
    const std::string name = unquoted_basename_lower(words[0]);
    std::optional<std::vector<std::string>> next;
    if (name == "time" || name == "nohup" || name == "setsid" || name == "builtin") {
      next = skip_wrapper_options(words, {});
    } else if (name == "nice") {
      next = skip_wrapper_options(words, {"-n", "--adjustment"});
    } else if (name == "xargs") {
      next = skip_wrapper_options(
          words, {"-n", "-P", "-I", "-L", "-d", "-E", "-s", "-a", "--max-args", "--max-procs",
                  "--delimiter", "--arg-file", "--max-lines", "--max-chars"});
    } else if (name == "stdbuf") {
      next = skip_wrapper_options(words, {"-i", "-o", "-e"});
    } else if (name == "ionice") {
      next = skip_wrapper_options(words, {"-c", "-n", "-p", "--class", "--classdata"});
    } else if (name == "timeout") {
      // Stays set for the rest of the unwrapping; scan_waits then accepts a following `tail`,
      // since its run time is bounded.
      out.timeout_seen = true;
      next = skip_wrapper_options(words, {"-s", "--signal", "-k", "--kill-after"});
      // The first word after the options is the duration, not the program.
      if (next && !next->empty()) next->erase(next->begin());
    } else if (name == "env") {
      next = block_bad_cmd::unwrap_env_argv(words);
    } else if (name == "exec") {
      next = block_bad_cmd::unwrap_exec_argv(words);
    } else if (name == "command") {
      next = block_bad_cmd::strip_command_builtin(words);
    } else if (words[0] == prefix || name == prefix) {
      if (words.size() > 1) next = std::vector<std::string>(words.begin() + 1, words.end());
    } else {
      break;
    }
    // A wrapper with nothing behind it is kept as the command itself, so `time` alone does not
    // turn into an empty word list.
    if (!next || next->empty()) break;
    words = std::move(*next);
  }
  out.words = std::move(words);
  return out;
}

// `gh pr checks` always counts, while `gh pr view` counts only if its `--json` list asks for a
// merge or check state. Reading a title or body is therefore no poll.
bool is_gh_status_query(const std::vector<std::string>& words) {
  if (words.empty() || unquoted_basename_lower(words[0]) != "gh") return false;
  auto pos = gh_positionals(words);
  if (pos.size() < 2 || pos[0] != "pr") return false;
  if (pos[1] == "checks") return true;
  if (pos[1] != "view") return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string list;
    if (words[i] == "--json" && i + 1 < words.size()) {
      list = words[i + 1];
    } else if (words[i].rfind("--json=", 0) == 0) {
      list = words[i].substr(7);
    } else {
      continue;
    }
    std::size_t s = 0;
    while (s <= list.size()) {
      std::size_t c = list.find(',', s);
      // Fields are trimmed and lowercased before comparing, so `--json title,mergeStateStatus` is
      // split at the comma and matches on its second item.
      std::string item = common::ascii::lower(common::utf8::trim_white_space(
          std::string_view(list).substr(s, c == std::string::npos ? std::string::npos : c - s)));
      if (item == "state" || item == "mergeable" || item == "mergestatestatus" ||
          item == "statuscheckrollup")
        return true;
      if (c == std::string::npos) break;
      s = c + 1;
    }
  }
  return false;
}

// The words that satisfy this also satisfy is_gh_status_query, so scan_waits sets both `native`
// and `poll` for such a command.
bool is_native_pr_watch(const std::vector<std::string>& words) {
  if (words.empty() || unquoted_basename_lower(words[0]) != "gh") return false;
  auto pos = gh_positionals(words);
  if (pos.size() < 2 || pos[0] != "pr" || pos[1] != "checks") return false;
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return w == "--watch" || w.rfind("--watch=", 0) == 0;
  });
}

// Quotes separate words here instead of grouping them, which exposes commands nested in a string:
// `bash -c "gh pr checks 5"` becomes `bash`, `-c`, `gh`, `pr`, `checks`, `5`. It is a search aid
// and does not give a faithful argument list.
std::vector<std::string> split_shell_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    // The moved-from string has an unspecified value, so it is cleared before reuse.
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t ws = common::utf8::white_space_len(text, i)) {
      flush();
      i += ws;
      continue;
    }
    char c = text[i];
    if (std::string_view("\"&'();`|").find(c) != std::string_view::npos) {
      flush();
      ++i;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  flush();
  return out;
}

namespace {

// A token whose program is `gh` holds the two letters side by side, in some case.
bool mentions_gh(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (common::ascii::to_lower(text[i]) == 'g' && common::ascii::to_lower(text[i + 1]) == 'h')
      return true;
  return false;
}

}  // namespace

bool text_polls_github(std::string_view text) {
  // Cheap test that spares most text the splitting below.
  if (!mentions_gh(text)) return false;
  auto tokens = split_shell_tokens(text);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (unquoted_basename_lower(tokens[i]) != "gh") continue;
    // Separators are gone by now, so the command is taken to run to the end of the text. Each `gh`
    // is tried in turn: in `gh auth status; gh pr checks` the first fails on `auth` and the second
    // matches.
    std::vector<std::string> rest(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end());
    if (is_gh_status_query(rest) || is_native_pr_watch(rest)) return true;
  }
  return false;
}

namespace {

std::optional<WaitFinding> scan_nested(std::string_view body, const WaitScanContext& ctx,
                                       int depth);

}  // namespace

// Goes over the commands once to collect flags, returning early only for scripts that are findings
// in themselves, and then weighs the flags together with the loops of the whole line. `depth` is 0
// for the user's own command and grows by one for each script entered.
std::optional<WaitFinding> scan_waits(const shell_ast::ParsedShellCommand& parsed,
                                      const WaitScanContext& ctx, int depth) {
  using shell_ast::LoopKind;
  // Ends the descent for scripts that run themselves or each other.
  if (depth >= 5) return std::nullopt;
  bool unbounded = false, bounded = false;
  for (LoopKind k : parsed.loop_kinds) {
    // These two kinds are bounded and matter only together with a sleep or a native watcher; every
    // other kind except None is treated as unbounded.
    if (k == LoopKind::CStyleFor || k == LoopKind::ForEach) {
      bounded = true;
    } else if (k != LoopKind::None) {
      unbounded = true;
    }
  }
  std::vector<SleepEntry> sleeps;
  bool follow = false, watch = false, native = false, outside = false, poll = false;
  std::optional<std::string> trivial;
  // Read once here, so the environment is not consulted again for each command in the loop.
  const std::string prefix = gate_prefix();
  for (const auto& cmd : parsed.commands) {
    Unwrapped u = unwrap_wrapped_argv(effective_argv(cmd), prefix);
    const auto& w = u.words;
    if (auto s = block_bad_cmd_wait_loop::sleep_duration(w)) {
      sleeps.push_back(*s);
    } else if (auto p = python_one_liner_sleep(w)) {
      sleeps.push_back(*p);
    }
    if (!w.empty()) {
      const std::string name = unquoted_basename_lower(w[0]);
      // Under `timeout` a follow ends by itself and is not flagged. Short options may be bundled,
      // so `-fn20` counts as well as `-f` and `-F`.
      if (!u.timeout_seen && w.size() > 1) {
        for (std::size_t i = 1; i < w.size(); ++i) {
          const std::string& x = w[i];
          if (name == "tail" && (x == "--follow" || x.rfind("--follow=", 0) == 0 ||
                                 (x.size() > 1 && x[0] == '-' && x[1] != '-' &&
                                  x.find_first_of("fF") != std::string::npos)))
            follow = true;
          if ((name == "gc" || name == "get-content") && common::ascii::lower(x) == "-wait")
            follow = true;
        }
      }
      if (name == "watch") watch = true;
      // Only the first such command is remembered, and it is used only if it turns out to be the
      // whole line.
      if (!trivial) {
        if (name == ":") {
          trivial = std::string(kBareColon);
        } else if (name == "true") {
          trivial = std::string(kBareTrue);
        } else if (name == "echo") {
          // `echo Waiting...` is lowercased and loses its dots, which leaves `waiting`. The second
          // trim handles a space before the dots, as in `waiting ...`.
          std::string t = common::ascii::lower(joined(w, 1));
          std::string_view v = common::utf8::trim_white_space(t);
          while (!v.empty() && (v.front() == '.' || v.front() == '!')) v.remove_prefix(1);
          while (!v.empty() && (v.back() == '.' || v.back() == '!')) v.remove_suffix(1);
          v = common::utf8::trim_white_space(v);
          if (v == "waiting" || v == "still waiting" || v == "waiting for completion")
            trivial = std::string(kEchoWait);
        } else if (name == "sleep" || name == "start-sleep") {
          auto d = block_bad_cmd_wait_loop::sleep_duration(w);
          // Needs a literal zero: a bare `sleep` also has 0 seconds, but only because no duration
          // was given.
          if (d && d->literal && d->seconds == 0) trivial = std::string(kZeroSleep);
        }
      }
    }
    if (is_native_pr_watch(w)) {
      native = true;
      if (!ctx.gh_shim_active) outside = true;
    }
    // The second half finds a query hidden inside an argument, for example in the string after
    // `bash -c`. The words are joined and split again only if one of them holds the letters `gh`.
    if (is_gh_status_query(w) ||
        (std::any_of(w.begin(), w.end(), [](const std::string& x) { return mentions_gh(x); }) &&
         text_polls_github(joined(w))))
      poll = true;

    if (auto script = python_inline_script(w)) {
      auto loop = python_loop_sleeps(*script);
      // A sleeping loop passed with `-c` runs at once, so it is a finding even if it does not
      // touch GitHub; that only decides about the PR advice.
      if (loop != PythonLoop::none)
        return WaitFinding{std::string(kPythonLoop), loop == PythonLoop::sleeps_and_polls, false};
    }
    if (auto h = heredoc_script(cmd)) {
      std::optional<WaitFinding> candidate;
      if (h->kind == ScriptKind::python) {
        auto loop = python_loop_sleeps(h->body);
        if (loop != PythonLoop::none)
          candidate =
              WaitFinding{std::string(kPythonLoop), loop == PythonLoop::sleeps_and_polls, false};
      } else if (h->written) {
        candidate = scan_nested(h->body, ctx, depth + 1);
      }
      // A heredoc that merely writes a file is reported only if its wait concerns GitHub, while
      // one fed straight to Python is reported for any sleeping loop.
      if (candidate && (!h->written || candidate->pr_advice)) return candidate;
    }
    // A relative script path is resolved against the directory known for this command, which may
    // differ from the session's after a `cd`; the context's directory is the fallback.
    std::optional<std::string> base = cmd.cwd.is_literal() && !cmd.cwd.text.empty()
                                          ? std::optional<std::string>(cmd.cwd.text)
                                          : ctx.cwd;
    if (auto f = script_file(w, base)) {
      // Script files follow a milder rule than the typed command: only waits tied to GitHub count.
      // A project script that just sleeps for 90 seconds passes.
      if (f->kind == ScriptKind::python) {
        if (python_loop_sleeps(f->text) == PythonLoop::sleeps_and_polls)
          return WaitFinding{std::string(kPythonLoop), true, false};
      } else if (auto found = scan_nested(f->text, ctx, depth + 1); found && found->pr_advice) {
        return found;
      }
    }
  }
  // Requiring depth 0 keeps the do-nothing findings to what was typed; a script consisting of
  // `true` is no finding.
  const bool single = parsed.commands.size() == 1 && depth == 0;
  const bool slept = !sleeps.empty();
  if (single && !unbounded && !bounded) {
    if (trivial) return WaitFinding{*trivial, false, true};
    // One command can both sleep and poll: a `python -c` script with `time.sleep(30)` and
    // `os.system('gh pr checks 5')` sets both flags.
    return chain(outside, ctx, follow, watch, slept && (native || poll), native || (slept && poll),
                 sleeps);
  }
  // Tested before the plain loop case, so that a retried watcher gets its own description and
  // always the PR advice.
  if (native) {
    if (unbounded || bounded) return WaitFinding{std::string(kWatcherLoop), true, false};
    return chain(outside, ctx, follow, watch, slept, true, sleeps);
  }
  // An unbounded loop is a finding even without a sleep in it.
  if (unbounded) return WaitFinding{std::string(kUnbounded), poll, false};
  if (slept) {
    // The length does not matter inside a loop: `for i in 1 2 3; do sleep 5; done` is refused
    // although each sleep is short.
    if (bounded) return WaitFinding{std::string(kSleepingFor), poll, false};
    // `poll` is passed as the chained flag, so `sleep 30; gh pr checks 5` is refused although 30 s
    // alone would pass.
    return chain(outside, ctx, follow, watch, poll, poll, sleeps);
  }
  // Without a sleep, a bounded loop is accepted unless it holds a follow or `watch`.
  return chain(outside, ctx, follow, watch, false, false, sleeps);
}

namespace {

// Parses the body as Bash whatever the outer dialect is, and keeps the context's directory for
// relative paths. The caller passes the depth already raised.
std::optional<WaitFinding> scan_nested(std::string_view body, const WaitScanContext& ctx,
                                       int depth) {
  auto parsed = block_bad_cmd_rm_override::parse_command_with_home(
      body, shell_ast::ShellDialect::Bash, ctx.cwd, std::nullopt);
  return scan_waits(parsed, ctx, depth);
}

}  // namespace

std::optional<std::string> check_hand_written_wait(const shell_ast::ParsedShellCommand& parsed,
                                                   std::string_view command,
                                                   const WaitScanContext& ctx,
                                                   std::vector<std::string>& override_notes) {
  // The override is looked up only after a finding, so a note is recorded just for commands that
  // would have been refused.
  auto f = scan_waits(parsed, ctx, 0);
  if (!f) return std::nullopt;
  if (ctx.override_reason) {
    // The rule name given here must match the one in the override hint at the end of the refusal,
    // or users following the hint would not be heard.
    if (auto why = ctx.override_reason("hand-written-wait")) {
      override_notes.push_back("BAD_CMD_OVERRIDE accepted rule=hand-written-wait reason=" + *why +
                               " command=" + std::string(command));
      return std::nullopt;
    }
  }
  std::string out = "[hand-written-wait] Refused " + f->description + " (#1880). ";
  out += kNeverPollAdvice;
  if (f->nothing_changed) out += kNothingChanged;
  if (f->pr_advice) {
    out += " ";
    out += kPrWatchAdvice;
  }
  out += " Override: real env DORV_BAD_CMD_OVERRIDE=\"hand-written-wait:<reason>\".";
  return out;
}

}  // namespace dorv::block_bad_cmd_wait_scan
