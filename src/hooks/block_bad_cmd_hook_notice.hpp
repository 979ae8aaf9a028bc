#pragma once
// Notices about project hooks that failed without blocking: queued per thread during one hook
// event, shown to the agent once per session each, and merged into the answer's context.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_bad_cmd/hook_answer.hpp"

namespace dorv::block_bad_cmd_hook_notice {

using block_bad_cmd::HookAnswer;

void queue_hook_notices(const std::vector<std::string>& notices);
// Drains the queue; the notice block for the agent, with notices already shown in the session
// left out, or nothing.
std::optional<std::string> collect_hook_notices(const std::optional<std::string>& session_id);
// Sets hookSpecificOutput.additionalContext (appending after an empty line to existing text).
HookAnswer add_additional_context(HookAnswer answer, std::string_view event, std::string_view text);
// 16 hex digits of SHA-256("dorv-hook-notice-v1" NUL text).
std::string notice_key(std::string_view text);

}  // namespace dorv::block_bad_cmd_hook_notice
