#pragma once
// The launch-context files: a launch leaves `launch-context/pending-<token>.json` and hands the
// token to the agent in DORV_LAUNCH_CONTEXT_TOKEN; the agent's SessionStart hook copies the
// record to `launch-context/<session key>.json`. Every failure here is silent by design: a launch
// without a token or a session without a copy loses nothing else. The folder keeps at most 200
// records and none older than 14 days.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch_plan/records.hpp"

namespace dorv::launch_context {

inline constexpr std::string_view kTokenVariable = "DORV_LAUNCH_CONTEXT_TOKEN";
inline constexpr std::string_view kFolder = "launch-context";
inline constexpr std::size_t kMaxRecords = 200;
inline constexpr std::int64_t kMaxAgeSecs = 1'209'600;  // 14 days

// The compact file form, keys in record order.
std::optional<std::string> to_json(const launch_plan::LaunchContextRecord& record);

// SHA-256, as 64 lower-case hex digits, of "dorv-launch-context-v1", one NUL and the session id.
std::string session_key(std::string_view session_id);

// Exactly 16 ASCII hexadecimal digits, either case.
bool valid_token(std::string_view token);

// Writes `pending-<token>.json` under `<state_dir>/launch-context` (0600, folder 0700), prunes the
// folder and returns the token; none when no random bytes, no encoding or no write.
std::optional<std::string> write_pending(const std::filesystem::path& state_dir,
                                         const launch_plan::LaunchContextRecord& record);

// Just before the agent starts: drops every DORV_LAUNCH_CONTEXT_TOKEN entry from `env` (any letter
// case), writes the pending record and, when a token came back, appends the variable with it.
void attach_to_launch(const std::filesystem::path& state_dir,
                      const launch_plan::LaunchContextRecord& record,
                      std::vector<launch_plan::EnvPair>& env);

// The SessionStart step: copies the pending record of `token` under the session key of
// `session_id`, then prunes. The pending file stays for pruning.
void finalize_session(const std::filesystem::path& state_dir, std::string_view token,
                      std::string_view session_id);

// Removes records modified more than 14 days before `now_unix_nanos` (exactly 14 days or a time
// in the future keeps one), then all but the 200 newest. Only files ending in ".json" count.
void prune(const std::filesystem::path& folder, std::int64_t now_unix_nanos);

}  // namespace dorv::launch_context
