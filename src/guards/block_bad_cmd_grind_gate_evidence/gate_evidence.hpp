#pragma once
// The one execution of a /grind gate agent: the agent is bound to exactly one approved check
// (looked up by its native task label in the session's approved graph), may run it once in the
// foreground through Bash, has its exit status printed behind a fresh nonce, and may report ready
// only when the hooks themselves recorded "success" for that binding in its evidence file.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/block_bad_cmd/hook_call.hpp"

namespace dorv::block_bad_cmd_grind_gate_evidence {

using Facts = nlohmann::json;
template <class T>
using Outcome = common::Result<T>;
struct Done {};

inline constexpr std::size_t kEvidenceLimit = 16384;
inline constexpr std::size_t kAgentMetadataLimit = 8192;
// A hook waits at most this long for another hook's lock on the evidence file; past it the call
// is refused (PreToolUse) or the outcome left pending, never hung.
inline constexpr std::chrono::milliseconds kLockWait{5000};

// Approval (who the agent is, which check it may run).
Outcome<std::string> approved_gate_check(const block_bad_cmd::HookToolCall& call,
                                         const Facts& facts);
Outcome<std::string> native_task_label(const block_bad_cmd::HookToolCall& call);
Outcome<Done> check_identity_directory(const std::filesystem::path& dir);
Outcome<std::string> read_native_agent_label(const std::filesystem::path& metadata);

// Evidence.
Outcome<nlohmann::ordered_json> gate_binding(const block_bad_cmd::HookToolCall& call,
                                             const Facts& facts);
Outcome<std::filesystem::path> gate_evidence_path(const block_bad_cmd::HookToolCall& call);
Outcome<Done> validate_gate_command(const block_bad_cmd::HookToolCall& call, const Facts& facts);
Outcome<Done> start_gate_execution(const block_bad_cmd::HookToolCall& call, const Facts& facts);
Outcome<std::string> find_pending_gate_execution(const block_bad_cmd::HookToolCall& call,
                                                 const Facts& facts);
Outcome<Done> record_gate_outcome(std::string_view event, const block_bad_cmd::HookToolCall& call,
                                  const nlohmann::ordered_json& payload, const Facts& facts);
Outcome<Done> check_gate_report(const block_bad_cmd::HookToolCall& call, const Facts& facts);
bool tool_reports_clean_exit(const nlohmann::ordered_json& payload, std::string_view nonce);

std::string wrap_gate_command(std::string_view check, std::string_view nonce);
// The last line as a line reader sees it; none for empty text.
std::optional<std::string_view> last_line(std::string_view text);

}  // namespace dorv::block_bad_cmd_grind_gate_evidence
