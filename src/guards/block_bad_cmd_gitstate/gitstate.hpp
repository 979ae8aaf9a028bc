#pragma once
// The git-state guard: agents run `git status` again and again, and every output stays in the
// conversation. Per session and checkout it counts plain `git status` calls; the first call past
// the limit is refused once with a pointer to the bounded state script, then the checkout runs
// freely until an hour passes without a counted call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace dorv::block_bad_cmd_gitstate {

inline constexpr std::string_view kAllowWord = "DORV_ALLOW_GIT_STATE=1";
inline constexpr std::string_view kFolder = "git-state-guard";

// The guard, run on PreToolUse for every tool call: a refusal message or none. The dispatcher
// tests `command_sets_allow_flag` first and skips the guard (logging the override) when it holds.
std::optional<std::string> check_git_state(std::string_view tool_name,
                                           const nlohmann::ordered_json* tool_input,
                                           const std::optional<std::string>& session_id,
                                           std::string_view cwd);

bool command_sets_allow_flag(std::string_view command);
// The nearest folder from `dir` upward (made absolute) holding a `.git` entry.
std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& dir);

// `<state dir>/git-state-guard/<session id, characters other than [A-Za-z0-9-] as "_">.json`.
std::filesystem::path state_file(const std::filesystem::path& state_dir,
                                 std::string_view session_id);
// Present (root, calls) when this call is refused and the state was written.
std::optional<std::pair<std::filesystem::path, std::uint32_t>> record_git_status_call(
    const std::filesystem::path& state_dir, std::string_view session_id,
    const std::filesystem::path& repo_root, std::uint64_t now, std::uint32_t limit);

std::string refusal_message(const std::filesystem::path& repo_root, std::uint32_t calls,
                            std::uint32_t limit);

}  // namespace dorv::block_bad_cmd_gitstate
