/*
 * Builds the prompts that ask an agent CLI to repair hook configs, and runs them.
 * plan_migration_prompts compares the hooks of two agents by matcher and appends one action for
 * each prompt, with its text already written. run_hook_prompt turns a harness name into a command
 * line and hands back the child's exit code; run_validation_follow_up calls it in passes and
 * checks the hooks again after each one. Building a prompt changes no file: edits come from the
 * agent that a prompt starts.
 */
#include "hooks/hook_health/prompts.hpp"

#include <algorithm>
#include <set>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/shim_registry.hpp"
#include "ravelproc/spawn.hpp"
#include "settings/harness_install/install.hpp"

namespace dorv::hook_health::prompts {

namespace {

constexpr const char* kIntro =
    "You are fixing Claude/Codex PreToolUse hook parity for this repository.";
constexpr const char* kConservative =
    "Preserve the hook intent conservatively. Claude and Codex PreToolUse hooks are similar but "
    "not "
    "full parity: permission decisions, input rewriting, context injection, matcher names, and "
    "tool "
    "coverage can differ. Do not pretend unsupported target behavior is enforceable; document "
    "unsupported semantics in the target config comment or adjacent note if needed.";
constexpr const char* kValidate =
    "After editing the target config, validate that the target hook config parses. If parsing "
    "fails, fix only the affected target hook/config file and reparse. Stop when the migrated hook "
    "parses cleanly or when the migration is blocked by unsupported target semantics.";

// The path is relative and goes into the prompt as it is, so the agent has to resolve it against
// the repository root.
std::string target_config(HookAgent to) {
  return to == HookAgent::codex ? ".codex/hooks.json" : ".claude/settings.json";
}
std::string name(HookAgent a) {
  return std::string(codex_trust::agent_name(a));
}

// The source groups the target lacks, in key order and then report order.
std::vector<PreToolUseHook> missing_hooks(HookAgent from, const HookMap& source,
                                          const HookMap& target) {
  std::vector<PreToolUseHook> out;
  for (const auto& [m, hooks] : source) {
    // Only matchers are compared: a target hook under the same matcher counts as present even when
    // its command differs.
    if (target.contains(m)) continue;
    // A target catch-all already covers each named matcher.
    if (m != "*" && target.contains("*")) continue;
    // From Codex to Claude, a `*` hook counts as missing only when Claude has no hooks at all.
    // With source {"*"} and target {"Bash"} nothing is reported in this direction, while from
    // Claude to Codex the `*` hook would be.
    if (from == HookAgent::codex && m == "*" && !target.empty()) continue;
    out.insert(out.end(), hooks.begin(), hooks.end());
  }
  return out;
}

}  // namespace

std::string single_hook_prompt(const PreToolUseHook& hook, HookAgent target) {
  return std::string(kIntro) + "\n\nMigrate or copy exactly one hook from " + name(hook.agent) +
         " to " + name(target) + ".\n\nSource config: " + hook.source.string() +
         "\nTarget config: " + target_config(target) +
         "\nEvent: PreToolUse\nMatcher/tool pattern: " + hook.matcher + "\n\n" + kConservative +
         "\n\n" + kValidate + "\n";
}

// The list must not be empty, since front() is read unchecked; the planner passes groups of two or
// more. Agent, source path and shared command come from the first hook, so the text holds only for
// hooks that agree on the command.
std::string catch_all_hook_prompt(const std::vector<PreToolUseHook>& hooks, HookAgent target) {
  const PreToolUseHook& first = hooks.front();
  // The set sorts the matchers and drops duplicates: Write, Bash, Bash is listed as "Bash, Write".
  std::set<std::string> matchers;
  for (const auto& h : hooks) matchers.insert(h.matcher);
  std::string covered;
  for (const auto& m : matchers) covered += (covered.empty() ? "" : ", ") + m;
  return std::string(kIntro) + "\n\nMigrate or copy these equivalent hooks from " +
         name(first.agent) + " to " + name(target) +
         " as one Codex catch-all hook.\n\nSource config: " + first.source.string() +
         "\nTarget config: " + target_config(target) +
         "\nEvent: PreToolUse\nMatcher/tool pattern: *\nSource matchers covered by the catch-all "
         "hook: " +
         covered + "\nShared command: " + first.command.value_or("(no command recorded)") +
         "\n\nUse matcher \"*\" for the target Codex hook so one reviewed hook can cover all "
         "matching tools and avoid repeated Codex trust approvals for the same command. " +
         kConservative + "\n\n" + kValidate + "\n";
}

std::string validation_prompt(const HookParseFailure& failure) {
  return "You are fixing a malformed " +
         std::string(failure.agent == HookAgent::claude ? "Claude Code" : "Codex") +
         " hook config.\n\nConfig file: " + failure.source.string() +
         "\nParser error: " + failure.error +
         "\n\nFix only this hook config file. The expected PreToolUse shape is a JSON object with "
         "a `hooks` object containing a `PreToolUse` array. Each array item should include a "
         "matcher/tool pattern and a `hooks` handler array. Reparse the file after editing and "
         "stop when it parses cleanly.\n";
}

// Towards Claude each missing hook gets its own prompt. Towards Codex, hooks that share a command
// are first merged into one `*` prompt, and the rest follow singly. If Bash and Write share one
// command and Read has another, the result is one `*` prompt and one for Read.
void plan_migration_prompts(std::vector<HookRepairAction>& actions, HookAgent from, HookAgent to,
                            const HookMap& source, const HookMap& target) {
  const auto missing = missing_hooks(from, source, target);
  if (to == HookAgent::claude) {
    for (const auto& h : missing)
      actions.push_back(
          codex_trust::MigrationPrompt{h.matcher, h.source, single_hook_prompt(h, to), from, to});
    return;
  }
  // Keyed by command text, so the order of the catch-all prompts does not depend on the order of
  // the hooks.
  std::map<std::string, std::vector<PreToolUseHook>> by_command;
  for (const auto& h : missing) {
    // A `*` hook is a catch-all already, and a hook without a command has nothing to be grouped
    // by; both are left to the loop at the end.
    if (h.matcher == "*" || !h.command) continue;
    // Commands that differ only in outer white space fall into the same group.
    auto c = std::string(common::utf8::trim_white_space(*h.command));
    if (!c.empty()) by_command[c].push_back(h);
  }
  std::set<std::string> covered;
  for (const auto& [_, group] : by_command) {
    // A command used once gains nothing from a catch-all and keeps its own matcher.
    if (group.size() < 2) continue;
    actions.push_back(codex_trust::MigrationPrompt{"*", group.front().source,
                                                   catch_all_hook_prompt(group, to), from, to});
    for (const auto& h : group) covered.insert(h.matcher);
  }
  for (const auto& h : missing)
    if (!covered.contains(h.matcher))
      actions.push_back(
          codex_trust::MigrationPrompt{h.matcher, h.source, single_hook_prompt(h, to), from, to});
}

common::Result<int> run_hook_prompt(const std::string& harness, const std::string& prompt) {
  using launch_plan::HarnessKind;
  std::optional<HarnessKind> kind;
  // An unknown harness name leaves `kind` empty and then fails with the same message as a harness
  // that is not installed.
  for (auto k : {HarnessKind::Claude, HarnessKind::Codex, HarnessKind::DeepSeek,
                 HarnessKind::OpenCode, HarnessKind::Antigravity})
    if (harness_install::bare_executable_name(k) == harness) kind = k;
  auto exe = kind ? harness_install::check_harness_installed(*kind) : std::nullopt;
  if (!exe)
    return common::fail(harness +
                        " not found on PATH or at its native install location; cannot run hook "
                        "migration prompt");
  // One-shot forms that may edit files in the working tree and nothing more.
  std::vector<std::string> argv{exe->string()};
  // Reading `kind` is valid here because `exe` can only be set when `kind` is.
  switch (*kind) {
    case HarnessKind::Claude:
      // Nobody answers questions in a one-shot run, so edits have to be accepted up front.
      argv.insert(argv.end(), {"-p", prompt, "--permission-mode", "acceptEdits"});
      break;
    case HarnessKind::Codex:
      argv.insert(argv.end(), {"exec", "--full-auto", prompt});
      break;
    case HarnessKind::OpenCode:
      argv.insert(argv.end(), {"run", prompt});
      break;
    // DeepSeek and Antigravity are recognised above but have no command form here, so they fail
    // even when installed.
    default:
      return common::fail("hook migration prompts cannot run through " + harness +
                          "; use --harness claude or codex");
  }
  argv = shim_registry::resolve_argv_past_shims(std::move(argv));
  ravelproc::CommandSpec cmd;
  // The program and its arguments are split only after the shim step, so both come from the list
  // it returned.
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto code = ravelproc::run_inheriting_streams(cmd);
  // Only a child that could not be started is an error. A non-zero exit code is returned as a
  // value, so callers must test both.
  if (!code) return common::fail("failed to start backend prompt: " + code.error().message());
  return *code;
}

// Makes up to three passes and returns 0 as soon as both agents' configs parse. With no parse
// failure in the starting report no agent is started.
int run_validation_follow_up(const std::string& harness, const HookHealthReport& start) {
  HookHealthReport report = start;
  for (int pass = 1; pass <= 3; ++pass) {
    std::vector<std::string> texts;
    for (const auto* s : {&report.claude, &report.codex})
      for (const auto& f : s->parse_failures) texts.push_back(validation_prompt(f));
    if (texts.empty()) return 0;
    for (const auto& p : texts) {
      common::log::plain("running hook validation follow-up prompt {}/3", pass);
      auto code = run_hook_prompt(harness, p);
      if (!code) {
        common::log::error("{}", code.error().message());
        return 1;
      }
      // The first prompt that fails ends the whole run, and its exit code becomes the result.
      if (*code != 0) return *code;
    }
    // The roots are taken from the previous report, so each pass looks at the same repository and
    // home as the first.
    report = codex_trust::check_hook_health(report.repo_root, report.hook_home);
    const bool failing =
        !report.claude.parse_failures.empty() || !report.codex.parse_failures.empty();
    if (!failing) return 0;
    if (pass == 3) {
      common::log::plain("hook config still fails to parse after validation follow-up prompts");
      return 1;
    }
  }
  return 0;
}

}  // namespace dorv::hook_health::prompts
