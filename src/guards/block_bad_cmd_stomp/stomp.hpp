#pragma once
// The board stomp advisory: when an agent is about to edit files in a worktree where other agents
// are active on the daemon's board, the hook tells it so before the edit. It never refuses. The
// board's answer is cached per worktree for 10 seconds, and one set of peers is announced to one
// agent for one worktree only once, until the set changes or empties.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_bad_cmd/hook_call.hpp"

namespace dorv::block_bad_cmd_stomp {

using Path = std::filesystem::path;

struct StompIdentity {
  std::string id;
  std::optional<std::string> parent;
  std::optional<std::string> agent_suffix;
};
struct CachedPeer {
  std::string id;
  std::string working_on;
  std::string state;
  friend bool operator==(const CachedPeer&, const CachedPeer&) = default;
};

// Asks the board of the daemon in the state directory for the active agents of a checkout: the
// parsed reply, or none on any failure. The dispatcher passes the board client.
using BoardQuery =
    std::function<std::optional<block_bad_cmd::Json>(const Path& state_dir, const Path& cwd)>;

std::optional<std::string> board_stomp_advisory(const block_bad_cmd::Json& payload,
                                                const block_bad_cmd::HookToolCall& call,
                                                const BoardQuery& query);
Path stomp_cache_path(const Path& state_dir, std::string_view worktree_key);
Path stomp_dedup_path(const Path& state_dir, std::string_view agent_id,
                      std::string_view worktree_key);
std::optional<std::string> env_trimmed(std::string_view name);
std::optional<std::string> first_string_field(const block_bad_cmd::Json& value,
                                              std::initializer_list<std::string_view> names);
std::optional<CachedPeer> peer_from_agent_json(const block_bad_cmd::Json& agent);
bool is_other_active_peer(const StompIdentity& who, const CachedPeer& peer);
std::vector<CachedPeer> dedup_peers_by_id(std::vector<CachedPeer> sorted);
void prune_stomp_dir(const Path& folder);
StompIdentity stomp_identity(const block_bad_cmd::Json& payload,
                             const block_bad_cmd::HookToolCall& call);
// The checkout that holds the folder: the nearest folder at or above it with a `.git` folder, or a
// `.git` file naming a gitdir; the folder itself outside git.
Path checkout_root(const Path& folder);

}  // namespace dorv::block_bad_cmd_stomp
