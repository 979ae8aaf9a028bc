#pragma once
// The bad-command engine: the built-in and configured command and pipeline rules applied to the
// analysed shell command of one tool call, with the per-command rules, the tracer attach rule and
// the one-call override requests.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_bad_cmd/hook_call.hpp"
#include "settings/config/rules.hpp"
#include "shell/block_bad_cmd/command_analyses.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd {

using shell_ast::ShellDialect;

struct CheckoutCreation {
  std::string kind;  // "git-clone" or "git-worktree-add"
  std::string target;
};

struct BadCommandMatch {
  std::string command;     // the program word as written
  std::string normalized;  // its lower-cased base name
  std::optional<std::string> rule_name;
  std::optional<std::string> origin_path;
  std::optional<std::size_t> origin_index;
  std::optional<std::string> origin_layer;
  std::string match;  // the rule's glob or regular expression
  bool regex = false;
};

struct BadCommandContext {
  std::string cwd;
  bool uv_hybrid_allow_all = false;
  std::vector<config::BadCommandRule> bad_commands;
  std::vector<config::BadPipelineRule> bad_pipelines;
  std::optional<std::string> repo_root;
  std::optional<std::string> worktrees_root;
  // Reads git.pr_wait_fail_fast (true when unset); asked only once a command is found to wait or
  // to watch a pull request, which most commands never do.
  std::function<bool()> pr_wait_fail_fast;
  bool wait_fail_fast() const;
  // The repository routes Rust through wendl; whether the cwd is in a Rust project is looked up
  // only when a statement runs a Rust tool, and then once.
  bool rust_routing = false;
  bool cargo_project() const;
  ShellDialect dialect = ShellDialect::Bash;
  // The event's analyses; the command is analysed here when none are given.
  const CommandAnalyses* analyses = nullptr;

 private:
  mutable std::optional<bool> cargo_project_;
  mutable std::optional<bool> pr_wait_fail_fast_;
};

struct BadCommandVerdict {
  std::vector<std::string> stderr_lines;
  std::vector<std::string> log_lines;
  std::vector<CheckoutCreation> checkout_creations;
  std::optional<std::string> block_message;
  std::optional<std::string> rewritten_command;
  std::optional<BadCommandMatch> matched_rule;
};

inline constexpr std::size_t kSubstitutionCap = 8;

BadCommandVerdict evaluate_bad_commands(std::string_view command, const BadCommandContext& ctx);

// One statement: filesystem-wide find, configured rules, Rust routing and the uv hybrid block.
std::optional<std::string> check_command_rules(const shell_ast::ShellCommand& statement,
                                               const BadCommandContext& ctx,
                                               BadCommandVerdict& verdict);
// strace/ltrace attaches without a kernel-side filter ("strace-attach-unfiltered").
std::optional<std::string> check_tracer_attach(const shell_ast::ParsedShellCommand& parsed,
                                               std::string_view text, BadCommandVerdict& verdict);

// One argv per command, from each command's statement_argv: leading assignments and wrapper
// commands removed.
std::vector<Argv> unwrapped_argvs_of(const std::vector<Argv>& statement_argvs);
// A checks watch outside the gh shim, or a status poll in a command that sleeps or loops.
std::optional<std::string> check_pr_polling(const shell_ast::ParsedShellCommand& parsed,
                                            const std::vector<Argv>& argvs, bool gh_shim);
// GitHub mutations chained with each other or with a CI watch ("mutation-chain"); argvs are
// unwrapped_argvs_of the commands' statement_argvs.
std::optional<std::string> check_mutation_chain(const shell_ast::ParsedShellCommand& parsed,
                                                const std::vector<Argv>& argvs,
                                                std::string_view text, BadCommandVerdict& verdict);

// DORV_BAD_CMD_OVERRIDE = "<rule id>:<reason>": the trimmed reason when it names this rule.
// Every check leaves one "bad_cmd_override" record in the hook log.
std::optional<std::string> check_bad_cmd_override(std::string_view rule_id);

std::string bypass_text(std::string_view rule_id);
// "<message> Use `<replacement>` instead." and, for an overridable rule with an id, the bypass.
std::string configured_rule_message(std::string_view message, std::string_view replacement,
                                    const std::optional<std::string>& id, bool allow_override);
// "\nBlocked `cmd` (normalized: `x`) by rule `id` from `origin`."
std::string describe_rule_match(const BadCommandMatch& m);

std::optional<Argv> find_program_through_wrappers(const Argv& argv,
                                                  const std::vector<std::string>& through);
bool arguments_match(std::span<const std::string> args, const config::ArgumentsPredicate& p);
bool glob_matches(std::string_view text, std::string_view pattern, config::MatchMode mode);

// The word texts of a statement with leading command/exec/env wrappers removed.
Argv statement_argv(const shell_ast::ShellCommand& statement);

// The dialect a tool's commands are read in, from its tool-name key.
ShellDialect shell_dialect_for_tool_name(std::string_view name_key);
ShellDialect payload_shell_dialect(const HookToolCall& call);

bool in_rust_project(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_hybrid_project_root(const std::filesystem::path& dir);

// True when the text could run a removal or a configured blocked program in a part the analysis
// did not reach.
bool unanalysed_rest_is_risky(std::string_view text, const BadCommandContext& ctx);

}  // namespace dorv::block_bad_cmd
