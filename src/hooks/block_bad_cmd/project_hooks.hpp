#pragma once
// Repositories' own hooks: the hook roots of a project, the roots a tool call touches, the runner
// of one root's `.dorv/hooks.json` entries, and the refusal report of a blocking hook.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_bad_cmd/hook_call.hpp"
#include "hooks/hook_health/codex_trust.hpp"
#include "settings/config/repo_config.hpp"

namespace dorv::block_bad_cmd {

enum class HookRootKind : std::uint8_t { Parent = 0, Extern = 1, Child = 2 };

struct HookRoot {
  std::string path;  // lexically normalised
  HookRootKind kind = HookRootKind::Parent;
  friend bool operator==(const HookRoot&, const HookRoot&) = default;
};

// Deepest first, one entry per path: the project (parent), the checkouts in its extern folders,
// the configured child roots and the entries of DORV_HOOK_ROOTS.
std::vector<HookRoot> build_hook_roots(const std::filesystem::path& project,
                                       const std::vector<std::string>& configured,
                                       const std::optional<std::string>& env_roots);
// The roots a session is pinned to, in that order and unsorted.
std::vector<std::string> registered_roots(const std::filesystem::path& repo_root,
                                          const std::vector<std::string>& configured,
                                          const std::optional<std::string>& env_roots);
const HookRoot* hook_root_for_path(const std::vector<HookRoot>& roots, std::string_view path);
std::vector<std::string> tool_input_paths(const strict_json::OptionalJson& tool_input,
                                          std::string_view cwd);
std::vector<std::string> hook_target_paths(const std::vector<std::string>& input_paths,
                                           const std::vector<std::string>& command_paths,
                                           std::string_view cwd);
// `<parent>/<name>-extern` (when the project has a parent and a name), then
// `<project>/.extern-repos`.
std::vector<std::filesystem::path> extern_repo_dirs(const std::filesystem::path& project);
// The same folders as text.
std::vector<std::string> extern_dir_texts(const std::filesystem::path& project);
bool path_within_any(std::string_view path, const std::vector<std::filesystem::path>& dirs);

struct ProjectHookRun {
  std::vector<std::string> log_lines;
  std::vector<std::string> notices;
  std::optional<std::string> block_reason;
  std::optional<std::string> block_context;  // the blocking hook's standard output
};

// Runs one root's entries in order with the payload on their standard input; exit 2 blocks.
ProjectHookRun run_project_hooks(
    const std::vector<hook_health::codex_trust::RepoHookEntry>& entries,
    const std::filesystem::path& root, std::string_view payload);
std::string format_hook_notice(const hook_health::codex_trust::RepoHookEntry& entry,
                               std::string_view status, std::string_view error_text);

struct ProjectHookBlock {
  std::string reason;
  std::vector<std::string> log_lines;
  std::optional<std::string> answer;
};

// Selects the roots the call touches and runs their hooks for the event; the first block.
// `cwd_config`, when given, is the merged repository config already read from the call's cwd:
// it stands for the project's own when the project is that folder. `cwd_checkout`, when not
// empty, is the checkout folder that read found above the cwd (see load_merged_repo_config).
std::optional<ProjectHookBlock> dispatch_project_hooks(
    std::string_view event, const HookToolCall& call, std::string_view payload,
    const config::RepoDorvConfig* cwd_config = nullptr, const std::string* cwd_checkout = nullptr);
// Reports a refusal (log, answer, standard error); true when a project hook refused.
bool report_project_hook_refusal(std::string_view event, const HookToolCall& call,
                                 std::string_view payload,
                                 const config::RepoDorvConfig* cwd_config = nullptr,
                                 const std::string* cwd_checkout = nullptr);
// A raw hook output that can stand as the answer of a refusal: JSON that denies or blocks.
bool is_deny_shaped_answer(std::string_view text);

}  // namespace dorv::block_bad_cmd
