#pragma once
// Whether an agent may create a git worktree in this session: only when the user allowed it in
// their own words. The user's prompts are read for an explicit allowing or declining, and the
// verdict is kept in the daemon as the session's "worktrees" flag. A verdict is taken only from
// a hook that the agent process itself started for its own prompt, never from a payload another
// process pipes into the hook command; the refusal never teaches the words that unlock it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::worktrees {

enum class PromptVerdict { declined, allowed, undecided };
PromptVerdict classify_prompt(std::string_view prompt);
bool is_negation_word(std::string_view word);

// `EnterWorktree`, or `Task`/`Agent` with "isolation" "worktree".
bool is_worktree_request(std::string_view tool_name, const nlohmann::ordered_json* tool_input);

using FlagGet = std::function<common::Result<std::optional<nlohmann::ordered_json>>(
    const std::string& state_dir, const std::string& session_id, const std::string& key)>;
using FlagSet = std::function<common::Result<void>(
    const std::string& state_dir, const std::string& session_id, const std::string& key,
    const nlohmann::ordered_json& value)>;

// None when creating a worktree is allowed, else the refusal to show.
std::optional<std::string> check_worktree_consent(const std::optional<std::string>& session_id,
                                                  const FlagGet& get_flag);

// One process as the origin check sees it.
struct ProcNode {
  std::uint32_t ppid = 0;
  std::string comm;
  bool is_dorv = false;                   // runs this very build (see same_program)
  std::optional<std::string> stdin_link;  // "pipe:[N]", "socket:[N]", a path
  std::vector<std::string> write_links;   // what its write-open descriptors name
};
// The hook process `pid` was started for the agent's own hook event: its nearest ancestor that
// is not a shell is the agent, whose nearest non-shell ancestor is dorv (the launch that started
// it), and its standard input comes from the agent (a socket, or a pipe the agent writes).
// The same program: one file, or two files of one build (the same ELF build id). A launch runs
// from its executable's aside copy once it has unlocked the installed path, while its hooks run
// the version image: two files of one build.
bool same_program(const std::filesystem::path& a, const std::filesystem::path& b);

bool is_agent_hook_process(const std::map<std::uint32_t, ProcNode>& table, std::uint32_t pid);
bool is_agent_hook_process(std::uint32_t pid);

// Records the verdict of the user's prompt in a UserPromptSubmit payload; never fails the event.
void record_consent(std::string_view payload, const FlagSet& set_flag);
// `from_agent_hook` is asked only for a prompt that allows worktrees.
void record_consent_in(const std::filesystem::path& state_dir, std::string_view payload,
                       const FlagSet& set_flag, const std::function<bool()>& from_agent_hook);

}  // namespace dorv::worktrees
