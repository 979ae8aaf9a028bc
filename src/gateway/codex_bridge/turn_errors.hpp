#pragma once
// What a failed Codex turn asks of the user: whether the failure needs them to act (log in
// again, mind the quota), the one notice per process that says so, and the wait texts of the
// failure answers.
#include <cstdint>
#include <string>

#include "gateway/codex_bridge/failures.hpp"

namespace dorv::codex_bridge {

// "1d 1h", "1h 1m", "1m", "59s": the two largest units of whole seconds, remainders dropped.
std::string format_wait_duration(std::uint64_t seconds);

// An expired or rejected login, an exhausted quota, an account refusal inside an answer; not the
// passing troubles of a credential refresh.
bool turn_error_needs_user_action(const PipelineError& e);

// The first failure of the process that needs the user prints a bell and its client text; every
// later one prints nothing.
void notify_codex_account_problem(const PipelineError& e);
// Test binaries only: the next failure that needs the user prints its notice again.
void rearm_account_notice_for_tests();

}  // namespace dorv::codex_bridge
