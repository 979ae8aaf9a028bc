#pragma once
// `dorv do <url-or-goal>`: the target (asked for on a terminal when missing), its kind, and the
// rendered `/do` prompt the agent starts with; `dorv do-prompt` prints the same prompt.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/args.hpp"
#include "common/error.hpp"
#include "entry/main/checkout.hpp"
#include "main/main/launch_prep.hpp"
#include "main/main/launch_road.hpp"

namespace dorv::main {

// An exit code (2) when `do` cannot go on; nothing for every other invocation.
std::optional<int> prepare_do_launch(args::Args& a);

// Leaves a trimmed, non-empty target in `a`, asking on `err` and reading a line from `in` when
// the run is interactive; or the error text.
common::Result<void> resolve_do_target(args::Args& a, bool stdin_tty, bool stderr_tty,
                                       std::FILE* in, std::FILE* err);

int run_do_prompt_command(const std::vector<std::string>& words);

// "{}" takes the next argument, "{N}" repeats argument N.
std::string format_positional(std::string_view format, const std::vector<std::string>& args);

std::string render_do_prompt(std::string_view target, const common::Result<bool>& kind);
std::string render_do_prompt_body(std::string_view target, const common::Result<bool>& kind,
                                  const common::Result<CheckoutInspection>& inspection,
                                  const common::Result<std::string>& preflight);

// For `do` with a target under the Claude harness: the compacted goal appended to the prompt.
std::optional<int> compact_do_goal(args::Args& a, const LaunchChoice& choice, EnvChanges& env);

}  // namespace dorv::main
