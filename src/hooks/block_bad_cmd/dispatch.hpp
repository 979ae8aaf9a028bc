#pragma once
// The hook dispatcher: one hook event routed by name under the global switches, its payload read
// and normalised, the guard chain and the command rules applied, and exactly one answer emitted.
#include <optional>
#include <string>
#include <string_view>

#include "core/block_bad_cmd/hook_answer.hpp"
#include "core/block_bad_cmd/hook_call.hpp"
#include "hooks/block_bad_cmd/hook_entry.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd {

// 2 after a reported refusal, 0 otherwise. Reads standard input only when `pre` is absent.
int dispatch_hook_event(std::string_view event, bool event_given, std::optional<HookStdin> pre,
                        const HookServices& services);

// "DORV_ALLOW_ALL_CMDS=1" as a whole token (no ASCII letter, digit or "_" on either side).
bool has_allow_all_marker(std::string_view text);
// The escape word as a whole token, by the same boundary rule.
bool has_escape_word(std::string_view text, std::string_view word);
// CLAUDE_PROJECT_DIR is absent (any value, even empty, counts as present).
bool project_dir_unset();
// The event was named with --event, or DORV_HOOK_DISPATCH is not set at all.
bool should_run_project_hooks(bool event_given);

// The answer with the session's pending notices merged into its context.
HookAnswer attach_hook_notices(HookAnswer answer, std::string_view event, const HookToolCall& call);
// Pending notices as an answer of their own; false when there were none.
bool emit_passthrough_answer(std::string_view event, const HookToolCall& call);
std::optional<std::string> join_notes(const std::optional<std::string>& first,
                                      const std::optional<std::string>& second);

// "the hook could not <what>" and, when the read stopped early, " (the read stopped at `<why>`)".
std::string describe_hook_failure(std::string_view what,
                                  std::optional<std::string_view> stop_reason);
std::string extract_failure_reason(std::optional<std::string_view> stop_reason);
// The refusal of a PreToolUse call whose command could not be read; true when it refused.
bool check_empty_command_payload(std::string_view event, bool gate, std::string_view raw,
                                 std::string_view what);

// The call's input with its command member replaced, allowed under bypassPermissions and asked
// otherwise, with the context merged; nothing when it cannot be placed.
std::optional<HookAnswer> rewrite_command_answer(const HookToolCall& call,
                                                 std::string_view new_command,
                                                 std::string_view context, std::string_view event,
                                                 const Json& payload);
// Every statement (outside substitutions) is rm, rmdir or unlink, possibly under sudo.
bool is_removal_only_command(std::string_view text, shell_ast::ShellDialect dialect);

// Agent-spawn rules.
bool recursive_agents_blocked();
std::optional<std::string> check_recursive_agent_spawn(std::string_view tool_name,
                                                       const std::optional<std::string>& agent_id,
                                                       bool blocked);
std::optional<std::string> check_grind_role_spawn(std::string_view tool_name,
                                                  const strict_json::OptionalJson& tool_input,
                                                  const std::optional<std::string>& allow);
bool is_grind_role(std::string_view agent_type);

// The loop first-round stop rule.
bool route_is_non_claude(const std::optional<std::string>& route_context);
bool scan_loop_transcript(std::string_view text);
std::optional<std::string> check_loop_first_round_stop(std::string_view tool_name,
                                                       const strict_json::OptionalJson& tool_input,
                                                       const std::optional<std::string>& transcript,
                                                       bool non_claude);

}  // namespace dorv::block_bad_cmd
