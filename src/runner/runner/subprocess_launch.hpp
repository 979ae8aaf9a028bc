#pragma once
// The plain-child road of a direct launch: the agent runs as an ordinary child process sharing
// the user's terminal (or with its output captured when the plan renders it), once or once per
// loop iteration.
#include <cstdint>
#include <optional>
#include <string>

#include "runner/runner/direct_pty.hpp"

namespace dorv::runner {

// Status word and reason of a loop's end, by exit code.
std::pair<std::string, std::optional<std::string>> loop_outcome_words(std::int32_t code);

std::int32_t run_subprocess_launch(const DirectRun& run);

}  // namespace dorv::runner
