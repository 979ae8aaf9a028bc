#pragma once
// `pr-check`: the commands a repository configures to pass before a pull request, and the receipt
// that says they passed for one HEAD tree.
#include "guards/pr_checks/pr_checks.hpp"

namespace dorv::pr_check_command {

// Runs every configured command in the repository root; writes the receipt when all pass.
int run_pr_check();

}  // namespace dorv::pr_check_command
