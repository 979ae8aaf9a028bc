#pragma once
// Which git checkout a command changes, resolved from the analysed command before it runs, and
// the check that another live session holds no claim on it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/block_bad_cmd/hook_call.hpp"
#include "core/claim_record.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd {

class CommandAnalyses;

struct NotRelevant {};
struct CheckoutRefusal {
  std::string message;
};
// A checkout folder, a refusal (the checkout cannot be known before the command runs), or none.
using GitCheckout = std::variant<NotRelevant, std::filesystem::path, CheckoutRefusal>;
using SubcommandTest = std::function<bool(std::string_view)>;

// reset, stash, merge, checkout, switch, commit, rebase.
bool is_checkout_mutating_git_subcommand(std::string_view word);
// GIT_WORK_TREE or GIT_DIR set in front of git or by the command's assignments.
std::variant<std::monostate, std::string, CheckoutRefusal> git_env_override(
    const std::vector<std::string>& before_git, const shell_ast::ShellCommand& cmd,
    std::string_view name);
GitCheckout resolve_git_checkout(const shell_ast::ShellCommand& cmd,
                                 const std::vector<std::string>& git_argv,
                                 const SubcommandTest& test);
// The distinct checkouts the command changes, in the order met, or the refusal text.
// `analyses` are the event's, when it has them.
std::variant<std::vector<std::filesystem::path>, std::string> checkout_targets(
    std::string_view command, shell_ast::ShellDialect dialect, std::string_view cwd,
    const CommandAnalyses* analyses = nullptr);

// The daemon's answer for the checkout holding `dir`, leaving `skip` out: an error text, none,
// or the occupant.
using ClaimLookup = std::variant<std::string, std::monostate, claim_record::CheckoutOccupant>;
ClaimLookup find_claiming_occupant(const std::filesystem::path& state_dir,
                                   const std::filesystem::path& dir,
                                   const std::optional<std::string>& skip);
// The refusal for one directory, or none; fails open when the daemon cannot answer.
std::optional<std::string> check_checkout_claim(const HookToolCall& call,
                                                const std::filesystem::path& dir);

}  // namespace dorv::block_bad_cmd
