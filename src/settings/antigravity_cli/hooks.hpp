#pragma once
// The Antigravity hook dialect: recognising its payloads and answering in its own shape
// (`decision`, `reason`, `overwrite`) from the native hook answer.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace dorv::antigravity_cli::hooks {

using Json = nlohmann::ordered_json;

// An object whose `toolCall` is an object, or whose `conversationId` is a non-empty string beside
// one of `workspacePaths`, `artifactDirectoryPath`, `invocationNum`, `terminationReason`.
bool is_antigravity_payload(const Json& payload);

// The table agy reads from .agents/hooks.json: dorv's hook command on PreToolUse, PostToolUse
// (run_command), PreInvocation and Stop; only PreToolUse when `reduced`.
Json build_hook_table(bool reduced);

// The Antigravity answer for the event from the captured native answer and the exit code.
Json translate_hook_output(std::string_view event, const std::optional<Json>& native,
                           int exit_code);

}  // namespace dorv::antigravity_cli::hooks
