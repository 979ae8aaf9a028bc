#pragma once
// The stray hook payload guard: a plain `dorv` whose standard input carries a hook payload (its
// hook alias lost its name) runs the hook on it instead of launching an agent for every tool call.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hook_format.hpp"
#include "hooks/block_bad_cmd/hook_entry.hpp"

namespace dorv::hook_payload_guard {

using hook_format::parse_hook_format;
bool stdin_is_terminal();
// Trimmed, braces at both ends, JSON, with a string "hook_event_name".
bool looks_like_hook_payload(std::string_view text);
// The text when the bytes read so far end (after white space) with "}" and form a payload.
std::optional<std::string> detect_complete_payload(std::string_view bytes);
bool passthrough_is_noninteractive(const std::vector<std::string>& backend_args);

// What the piped standard input of a plain `dorv` turned out to be: a hook payload, already run as
// a hook (the caller ends the process with its exit status), or the trimmed text (the launch's
// prompt), or neither.
struct StrayInput {
  std::optional<int> hook_exit;
  std::optional<std::string> prompt;
};
// `input_is_the_launchs`: the command line already says what standard input is for (a prompt, a
// message, a subcommand, a non-interactive passthrough), so it is never read here.
StrayInput scan_stray_hook_payload(bool input_is_the_launchs,
                                   const std::vector<std::string>& process_args,
                                   const block_bad_cmd::HookServices& services);
int run_stray_payload(std::string payload, const std::vector<std::string>& process_args,
                      const block_bad_cmd::HookServices& services);

}  // namespace dorv::hook_payload_guard
