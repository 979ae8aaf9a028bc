/*
 * Turns a `do` target, which is an issue URL or a free-form goal, into the prompt an agent starts
 * from. For a launch, prepare_do_launch settles the target, decides its kind and stores both the
 * kind and the rendered prompt in the arguments; compact_do_goal works on that same settled
 * target. run_do_prompt_command renders the prompt to stdout from plain words. Both roads meet in
 * render_do_prompt, which gathers the checkout state, the skill paths and the issue verdict and
 * leaves the wording to render_do_prompt_body. In the launch steps an empty optional means carry
 * on and a number is the exit code.
 */
#include "main/main/do_command.hpp"

#include <cstring>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "agents/command/goal_compact.hpp"
#include "cli/cli/commands.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/main/home.hpp"
#include "entry/main/issue_links.hpp"
#include "main/main/do_prompt_texts.hpp"
#include "runner/platform/windows/subprocess.hpp"
#include "tools/issue_preflight/issue_preflight.hpp"

namespace dorv::main {

using cli::CommandId;

namespace {

std::string trimmed(std::string_view s) {
  return std::string(common::utf8::trim_white_space(s));
}

// The pointer reaches into `a`, so writes through it change the arguments themselves. It is null
// for any other command, which is how the launch steps below know to do nothing.
cli::DoFields* do_fields(args::Args& a) {
  if (!a.command || a.command->id != CommandId::Do) return nullptr;
  return std::get_if<cli::DoFields>(&a.command->fields);
}

// The returned view points into `holder`, so the caller must keep that string alive and unchanged
// while it uses the view. A value that is not valid UTF-8 is treated as if the variable were
// unset.
std::optional<std::string_view> do_kind_env(std::optional<std::string>& holder) {
  holder = common::env::get(kDoKindVariable);
  if (!holder || !common::utf8::valid(*holder)) return std::nullopt;
  return *holder;
}

// Quotes and escapes the text as a JSON string, so backslashes and quotes in a path stay
// unambiguous in the prompt. Invalid UTF-8 is replaced first, because dump() throws on it by
// default.
std::string json_string(const std::string& s) {
  return nlohmann::json(common::utf8::lossy(s)).dump();
}

std::string verdict_paragraph(StartingPointVerdict v, const CheckoutInspection& in) {
  const std::string branch = in.branch.value_or("(detached HEAD)");
  const std::string& base = in.base;
  // Built up front because both stale verdicts end with it. With base `main` it reads: run `git
  // switch main && git pull --ff-only`; `main` is your starting branch.
  const std::string sw = format_positional(
      "Before starting, run `git switch {} && git pull --ff-only`; `{0}` is your starting branch.",
      {base});
  using V = StartingPointVerdict;
  switch (v) {
    case V::Default:
      return format_positional(
          "You are on `{}`, the default branch, with a clean tree. Start here; `{0}` is your "
          "starting branch.",
          {base});
    case V::InProgress: {
      // An open PR is the stronger evidence and is quoted when present; without one the branch
      // name is given as the reason.
      const std::string reason =
          in.pr ? fmt::format("its PR #{} is open ({})", in.pr->number, in.pr->url)
                : std::string("its name refers to this issue");
      return format_positional(
          "You are on `{}`, which is in progress: {}. Continue on it; `{0}` is your starting "
          "branch.",
          {branch, reason});
    }
    case V::StaleMerged:
      return format_positional("You are on `{}`, but its PR #{} is {}. That work is finished. {}",
                               {branch, std::to_string(in.pr ? in.pr->number : 0),
                                common::ascii::lower(in.pr ? in.pr->state : ""), sw});
    case V::StaleEmpty:
      return format_positional("You are on `{}`, which has no commits beyond `origin/{}`. {}",
                               {branch, base, sw});
    case V::Dirty: {
      std::string lines;
      for (std::size_t i = 0; i < in.dirty.size(); ++i) lines += (i ? "\n" : "") + in.dirty[i];
      return format_positional(do_texts::kDirtyParagraph, {branch, lines});
    }
    case V::Unrelated:
      // The three `{}` take branch, ahead count and base in turn, then `{0}` and `{2}` reuse
      // branch and base. Reordering the argument list would silently change the advice.
      return format_positional(
          "You are on `{}`: {} commit(s) ahead of `origin/{}`, with no PR, and nothing ties it to "
          "this target. Ask the user whether to build on `{0}` or to start from `{2}`, and wait "
          "for the answer.",
          {branch, std::to_string(in.ahead), base});
    case V::Blocked: {
      // A detached HEAD is reported ahead of an unfinished operation, so when both hold only the
      // first is named.
      const std::string why = !in.branch     ? std::string("HEAD is detached")
                              : in.operation ? fmt::format("a {} is in progress", *in.operation)
                                             : std::string("the checkout is in an unusual state");
      return format_positional(
          "Stop: {}. Tell the user and do not start work until it is resolved.", {why});
    }
    case V::Unknown:
      return format_positional(
          "You are on `{}`, and whether it has a PR could not be checked ({}). Ask the user "
          "whether `{0}` is your starting branch or whether to start from `{2}`, and wait for the "
          "answer.",
          {branch, in.pr_error.value_or(""), base});
  }
  // Reached only by a value outside the cases above, since each case returns.
  return {};
}

}  // namespace

// Fills `{}` from a running counter and `{N}` by index, and lets one format mix the two, which fmt
// does not allow. A numbered use leaves the counter alone: `{} {0} {}` with a and b gives `a a b`.
// Inserted text is not scanned again, so braces in a branch name or file name survive. Doubled
// braces are no escape here.
std::string format_positional(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{') {
      const auto close = format.find('}', i);
      if (close != std::string_view::npos) {
        std::string_view inner = format.substr(i + 1, close - i - 1);
        std::optional<std::size_t> index;
        if (inner.empty())
          index = next++;
        else if (std::all_of(inner.begin(), inner.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
          index = std::stoul(std::string(inner));
        if (index) {
          // An index past the end inserts nothing, and the placeholder still disappears from the
          // output.
          if (*index < args.size()) out += args[*index];
          i = close;
          continue;
        }
      }
    }
    // Ordinary characters land here, and so does a `{` that has no closing brace or holds
    // something other than digits; scanning resumes right after it.
    out += format[i];
  }
  return out;
}

// Builds the text from its arguments alone, with no look at the disk or network. Failed results
// are not returned as errors but written into the prompt as instructions to stop, so the agent
// gets a usable text in each case.
std::string render_do_prompt_body(std::string_view target_text, const common::Result<bool>& kind,
                                  const common::Result<CheckoutInspection>& inspection,
                                  const common::Result<std::string>& preflight) {
  const std::string target = trimmed(target_text);
  std::string out = "# /do: rendered for this checkout by `dorv do-prompt`\n\n**Target:** " +
                    (target.empty() ? std::string("(none given)") : target) + "\n\n";
  if (target.empty()) {
    out +=
        "No target was given. Ask the user for an issue URL or a goal, then run `/do <target>`.\n";
    return out;
  }
  const auto issue = parse_github_issue_url(target);
  out += "## Starting point\n\n";
  if (inspection) {
    // Without an issue the number passed is 0, and the flag before it tells the two situations
    // apart.
    const auto v =
        starting_point_verdict(*inspection, issue.has_value(), issue ? issue->number : 0);
    out +=
        "Verdict: `" + std::string(verdict_name(v)) + "`.\n\n" + verdict_paragraph(v, *inspection);
  } else {
    out += "Verdict: `blocked`.\n\nStop: this checkout could not be inspected (" +
           inspection.error().message() + "). Tell the user and do not start work.";
  }
  if (issue)
    out += "\n\n" + (preflight ? *preflight
                               : "Issue verdict: `unknown`. Stop and check manually before work: " +
                                     preflight.error().message() + ".");
  if (kind) out += "\n\n" + std::string(do_texts::kGrindHandoff);
  out += "\n\n## What to do\n\n";
  // `kind` tests whether the kind could be decided, `*kind` whether the target is a meta issue. An
  // undecided kind ends the prompt here, before any text that tells the agent to begin work.
  if (!kind)
    return out + "Stop. Tell the user: " + kind.error().message() + " Do not start work.\n";
  if (*kind)
    return out +
           "This is a meta issue: it has open sub-issues. Do not implement it as one change. "
           "Follow the grind handoff above.\n";
  // Any other URL is handled like an issue: a target containing `://` gets the issue text, but
  // only a parsed GitHub issue also gets a preflight verdict above.
  if (issue || target.find("://") != std::string::npos)
    out += do_texts::kIssueText;
  else
    out += "The goal: " + target + "\n\n" + std::string(do_texts::kGoalText);
  out += "\n\n" + std::string(do_texts::kLandingText);
  // If the inspection failed, the real base is unknown and `main` stands in for it.
  out += "\n\n" + format_positional(do_texts::kFinishText,
                                    {inspection ? inspection->base : std::string("main")});
  return out;
}

// Collects what the body needs and puts the skill paths in front. A failed step, such as an
// unreadable current directory or an unknown home, becomes part of the prompt instead of ending
// the call.
std::string render_do_prompt(std::string_view target, const common::Result<bool>& kind) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  common::Result<CheckoutInspection> inspection =
      ec ? common::Result<CheckoutInspection>(
               common::fail("could not resolve the current directory: " + ec.message()))
         : inspect_checkout(cwd);
  std::string header;
  if (auto home = home_dir()) {
    const auto skills = *home / ".claude" / "skills";
    header = "Skill base directory for /do: " + json_string((skills / "do").string()) +
             "\nGrind router path: " + json_string((skills / "grind" / "SKILL.md").string()) +
             "\n\n";
  } else {
    header =
        "Stop: the skill directory could not be resolved. Tell the user and do not start work.\n\n";
  }
  // The verdict is looked up only for a GitHub issue URL. The error used for other targets is not
  // printed, because the body reads this result only when the same trimmed target parses as an
  // issue.
  common::Result<std::string> preflight =
      parse_github_issue_url(trimmed(target))
          ? issue_preflight::issue_verdict(trimmed(target))
          : common::Result<std::string>(
                common::fail(std::string("target is not a GitHub issue URL")));
  return header + render_do_prompt_body(target, kind, inspection, preflight);
}

// Leaves a trimmed, non-empty target in the arguments or returns an error; for other commands it
// does nothing. The terminal flags and streams are parameters, so the caller decides what counts
// as interactive.
common::Result<void> resolve_do_target(args::Args& a, bool stdin_tty, bool stderr_tty,
                                       std::FILE* in, std::FILE* err) {
  cli::DoFields* f = do_fields(a);
  if (!f) return {};
  // A target made only of white space is treated like a missing one and falls through to the
  // question.
  if (f->target) {
    std::string t = trimmed(*f->target);
    if (!t.empty()) {
      f->target = std::move(t);
      return {};
    }
  }
  // Asking needs a terminal on both stdin and stderr. Dry runs and detached or detachable launches
  // are refused as well, even when a terminal is there.
  if (!stdin_tty || !stderr_tty || a.dry_run || a.detach || a.detachable)
    return common::fail(std::string(
        "`dorv do` requires a URL or goal in non-interactive mode; pass `dorv do <url-or-goal>`"));
  // A prompt: the answer follows on the same line.
  const std::string prompt =
      common::log::format_message(common::log::Level::plain, "Enter an issue URL or goal: ");
  if (std::fputs(prompt.c_str(), err) < 0 || std::fflush(err) != 0)
    return common::fail("failed to write `dorv do` prompt: " + std::string(std::strerror(errno)));
  std::string line;
  char buf[4096];
  // A line longer than the buffer arrives in pieces, so reading goes on until a newline or end of
  // input. An answer ended by end of input without a newline is still accepted.
  while (std::fgets(buf, sizeof buf, in)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  // fgets returns null for both end of input and a read error; only the error is reported as such.
  if (std::ferror(in))
    return common::fail("failed to read `dorv do` target: " + std::string(std::strerror(errno)));
  std::string t = trimmed(line);
  if (t.empty()) return common::fail(std::string("`dorv do` requires a non-empty URL or goal"));
  f->target = std::move(t);
  return {};
}

// The order matters: the target is settled first because the kind is decided from it, and the kind
// before rendering because the prompt depends on it. Any failure on the way is logged and gives
// exit code 2.
std::optional<int> prepare_do_launch(args::Args& a) {
  cli::DoFields* f = do_fields(a);
  if (!f) return std::nullopt;
  auto fail = [](const std::string& text) {
    common::log::error("{}", text);
    return 2;
  };
  if (auto r = resolve_do_target(a, ::isatty(0) == 1, ::isatty(2) == 1, stdin, stderr); !r)
    return fail(r.error().message());
  std::optional<std::string> holder;
  // `holder` is declared outside this call because the view taken from it must outlive the call
  // that fills it.
  auto kind = decide_do_kind(*f->target, do_kind_env(holder));
  if (!kind) return fail(kind.error().message());
  a.do_meta = *kind;
  a.do_prompt = render_do_prompt(*f->target, kind);
  return std::nullopt;
}

// Joins the words with single spaces, so an unquoted goal reads as one target. An undecided kind
// does not fail the command as it does in a launch: the reason is rendered into the prompt and the
// exit code is 0.
int run_do_prompt_command(const std::vector<std::string>& words) {
  std::string target;
  for (std::size_t i = 0; i < words.size(); ++i) target += (i ? " " : "") + words[i];
  // With no target there is nothing to decide, so the kind stays false and the prompt just asks
  // for a target.
  common::Result<bool> kind = false;
  if (!trimmed(target).empty()) {
    std::optional<std::string> holder;
    kind = decide_do_kind(target, do_kind_env(holder));
  }
  const std::string prompt = render_do_prompt(target, kind);
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  return 0;
}

// Applies to a `do` launch on the Claude harness that is no dry run, and needs the target to be
// settled already. It may add to `env`, so it has to run before those changes are applied to the
// agent.
std::optional<int> compact_do_goal(args::Args& a, const LaunchChoice& choice, EnvChanges& env) {
  const cli::DoFields* f = do_fields(a);
  if (!f || !f->target || choice.harness() != launch_plan::HarnessKind::Claude || a.dry_run)
    return std::nullopt;
  namespace gc = command::goal_compact;
  // The small model that condenses a long brief: `claude -p`, at most 180 seconds.
  const gc::ModelRun run_model =
      [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    auto r =
        platform::windows::subprocess::run_captured_with_timeout(argv, std::chrono::seconds(180));
    // A failed start, a timeout or a non-zero exit all become an empty result, so output of an
    // unsuccessful run is not taken for a goal.
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->output;
  };
  auto outcome = gc::compact_do_goal(*f->target, home_dir(), run_model);
  // A goal that stays too long stops the launch with code 2. An outcome that is neither of the two
  // handled here leaves the arguments and environment untouched.
  if (auto* too_long = std::get_if<gc::GoalTooLong>(&outcome)) {
    common::log::error("{}", too_long->message());
    return 2;
  }
  if (auto* goal = std::get_if<gc::CompactedGoal>(&outcome)) {
    a.compacted_goal = goal->goal;
    if (goal->goal_file) env.emplace_back("DORV_DO_GOAL_FILE", goal->goal_file->string());
  }
  return std::nullopt;
}

}  // namespace dorv::main
