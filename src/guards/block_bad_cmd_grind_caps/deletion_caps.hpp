#pragma once
// The deletion step of the /grind role caps: grind roles delete only through safe-rm, and each
// role only inside the area its job owns (its checkout, its tasks' paths, or nothing at all).
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "guards/block_bad_cmd_command_tests/command_tests.hpp"
#include "guards/block_bad_cmd_grind_caps/caps.hpp"

namespace dorv::block_bad_cmd_grind_caps {
using namespace block_bad_cmd_command_tests;

enum class DeletionScope { none, session, checkout, task_paths };

common::Result<std::set<std::string>> deletion_rules_of_profile(int profile);
common::Result<DeletionScope> deletion_scope_of_profile(int profile);

struct SafeRmPaths {
  Words operands;
};
struct SafeRmFindExec {
  Words starting_points;
};
// safe-rm under xargs: its paths arrive on standard input.
struct SafeRmFromInput {};
struct NotSafeRm {};
using SafeRmCall = std::variant<SafeRmPaths, SafeRmFindExec, SafeRmFromInput, NotSafeRm>;

SafeRmCall classify_safe_rm_call(const Words& words);
// Options are dropped until "--"; from then on every word is an operand.
Words operands_after_options(const Words& words);

struct DeletionNotApplicable {};
struct DeletionAllowed {};
using DeletionDecision = std::variant<DeletionNotApplicable, DeletionAllowed, std::string>;

DeletionDecision check_deletion_caps(std::string_view role, int profile, std::string_view command,
                                     const GrindCaps& caps, std::string_view cwd);

std::vector<std::filesystem::path> task_deletion_roots(const std::vector<GrindTask>& tasks,
                                                       const std::filesystem::path& checkout_root);

}  // namespace dorv::block_bad_cmd_grind_caps
