// The two rules of the bad-command engine that judge a whole command line: waiting for a pull
// request's checks by hand, and GitHub mutations chained with each other or with a CI watch.
#include <fmt/format.h>

#include "common/quote.hpp"
#include "guards/block_bad_cmd_github_step/github_step.hpp"
#include "guards/block_bad_cmd_mutation_chain/gap.hpp"
#include "guards/block_bad_cmd_wait_scan/wait_scan.hpp"
#include "hooks/block_bad_cmd/bad_commands.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd {

using shell_ast::ExecScope;
using shell_ast::LoopKind;

using block_bad_cmd_wait_scan::kNeverPollAdvice;
using block_bad_cmd_wait_scan::kPrWatchAdvice;

// Gives one entry per input argv, in the same order, so an index into the result still names the
// same statement. The gate prefix is fetched once and reused for every argv.
std::vector<Argv> unwrapped_argvs_of(const std::vector<Argv>& statement_argvs) {
  std::vector<Argv> out;
  out.reserve(statement_argvs.size());
  const std::string prefix = block_bad_cmd_wait_scan::gate_prefix();
  for (const auto& argv : statement_argvs)
    out.push_back(block_bad_cmd_wait_scan::unwrap_wrapped_argv(argv, prefix).words);
  return out;
}

// Refuses in two cases: a native watch outside a shim session, found in any statement, or a wait
// and a status query on the same command line. With gh_shim set the first case is skipped, and a
// native watch goes on to the second test like any other statement.
std::optional<std::string> check_pr_polling(const shell_ast::ParsedShellCommand& parsed,
                                            const std::vector<Argv>& argvs, bool gh_shim) {
  for (const auto& argv : argvs)
    if (!gh_shim && block_bad_cmd_wait_scan::is_native_pr_watch(argv))
      return fmt::format(
          "Use the canonical gh PR checks watcher inside a dorv shim session. An unshimmed `gh pr "
          "checks --watch` cannot cancel the matrix on first required failure. {} {}",
          kNeverPollAdvice, kPrWatchAdvice);
  // Both flags are gathered over the whole line, so the sleep and the query may stand in different
  // statements and in either order.
  bool waits = false, polls = false;
  for (std::size_t i = 0; i < parsed.commands.size() && i < argvs.size(); ++i) {
    const auto& c = parsed.commands[i];
    // A statement in a nested script does not count as waiting, but it can still set polls,
    // because that test lies outside this block.
    if (c.context.scope != ExecScope::NestedScript) {
      // An empty argv has no front(), so it gets an empty name, which matches neither sleep.
      const std::string p =
          argvs[i].empty() ? ""
                           : shell_ast::command_words::unquoted_basename_lower(argvs[i].front());
      const LoopKind k = c.context.loop_kind;
      // A loop waits by itself unless it is CStyleFor or ForEach. Going once over three pull
      // requests with ForEach and no sleep therefore leaves waits false.
      if (p == "sleep" || p == "start-sleep" ||
          (k != LoopKind::None && k != LoopKind::CStyleFor && k != LoopKind::ForEach))
        waits = true;
    }
    if (block_bad_cmd_wait_scan::is_gh_status_query(argvs[i])) polls = true;
  }
  if (!waits || !polls) return std::nullopt;
  return fmt::format(
      "Hand-written PR polling loops can wait for the entire matrix after a required check is "
      "already red. {} {}",
      kNeverPollAdvice, kPrWatchAdvice);
}

// Gathers the GitHub steps of the line, weighs them, and refuses when the weight is too high or a
// mutation is joined by a watch. An accepted override turns the refusal into a log line in the
// verdict.
std::optional<std::string> check_mutation_chain(const shell_ast::ParsedShellCommand& parsed,
                                                const std::vector<Argv>& argvs,
                                                std::string_view text, BadCommandVerdict& verdict) {
  using Kind = block_bad_cmd_github_step::GithubStepKind;
  // The pointer borrows from parsed.commands, so a Step must not outlive the parsed command.
  struct Step {
    const shell_ast::ShellCommand* cmd;
    Kind kind;
  };
  std::vector<Step> steps;
  for (std::size_t i = 0; i < parsed.commands.size() && i < argvs.size(); ++i) {
    const auto& c = parsed.commands[i];
    if (c.context.scope == ExecScope::FunctionBody) continue;
    const Kind k = block_bad_cmd_github_step::classify_github_step(argvs[i]);
    if (k != Kind::none) steps.push_back({&c, k});
  }
  if (steps.empty()) return std::nullopt;
  const bool batch = std::all_of(steps.begin(), steps.end(), [](const Step& s) {
    return s.kind == Kind::api_write || s.kind == Kind::metadata_write;
  });
  // A batch weighs 1 however many writes or loops it holds. Otherwise each step that is not a
  // watch adds 1, or 2 inside a loop, so a single looped push already reaches 2 and is refused.
  std::uint64_t weight = batch ? 1 : 0;
  bool watch = false;
  for (const auto& s : steps) {
    watch = watch || s.kind == Kind::watch;
    if (!batch && s.kind != Kind::watch)
      weight += s.cmd->context.loop_kind == LoopKind::None ? 1 : 2;
  }
  auto allowed_pair = [&] {
    if (steps.size() != 2 || steps[0].kind != Kind::push || steps[1].kind != Kind::pr_create)
      return false;
    const auto& push = *steps[0].cmd;
    const auto& create = *steps[1].cmd;
    if (push.pipeline || create.pipeline || push.context.loop_kind != LoopKind::None) return false;
    // The gap is whatever stands between the two statements: with an 8-character push text at 0
    // and the create text at 12, it starts at 8 and is 4 long. If either text is not found word
    // for word in the line, the pair is not allowed.
    const auto a = text.find(push.text);
    if (a == std::string_view::npos) return false;
    const auto after = a + push.text.size();
    const auto b = text.find(create.text, after);
    if (b == std::string_view::npos) return false;
    return block_bad_cmd_mutation_chain::gap_is_and_and(text, after, b - after);
  };
  // Next to a watch a weight of 1 is enough, and the allowed pair gives no exemption. A lone watch
  // weighs 0 and passes.
  const bool flagged = (watch && weight > 0) || (!watch && weight > 1 && !allowed_pair());
  if (!flagged) return std::nullopt;
  constexpr std::string_view kRule = "mutation-chain";
  // The override is looked up only after the line was flagged, so the log records it only where it
  // changed the outcome.
  if (auto reason = check_bad_cmd_override(kRule)) {
    verdict.log_lines.push_back(
        fmt::format("BAD_CMD_OVERRIDE accepted rule={} reason={} command={}", kRule,
                    common::debug_quoted(*reason), common::debug_quoted(text)));
    return std::nullopt;
  }
  return fmt::format(
      "[{0}] Do not chain GitHub mutations with each other or with a CI watch in one command "
      "(harvelo/dorv#1979): a failed push or PR create gets buried under the watch output, the PR "
      "URL is lost, and retrying the watch repeats the mutation. Run the mutation (`git push ...` "
      "or `gh pr create ...`) alone, without piping it through tail/grep, and read its exit status "
      "and PR URL. Then run `dorv tool run github/pr_merge_watch.py <PR>` as a separate command, "
      "preferably with run_in_background. Two shapes are allowed: `git push ... && gh pr create "
      "...` (unpiped, in that order), and a batch made only of `gh api` writes and `gh issue "
      "create|edit|close|reopen|comment` / `gh pr edit` metadata writes, loops over them included "
      "(#2423); neither may be combined with a watch. To intentionally bypass this rule for this "
      "one command, set the real environment variable {1}=\"{0}:<your reason>\" for this tool "
      "call and re-run the exact same command unchanged.",
      kRule, "DORV_BAD_CMD_OVERRIDE");
}

}  // namespace dorv::block_bad_cmd
