#pragma once
// The board's JSON records: the request bodies clients post, the card, listing and occupancy
// replies of the daemon, and board messages as posted, stored and delivered.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::board {

struct AgentCardView {
  std::string id, parent, cwd, worktree, kind, repo, branch, working_on;
  std::uint64_t updated_ms = 0, last_active_ms = 0, lease_expires_ms = 0;
  std::string state;
  std::uint64_t lease_remaining_ms = 0, idle_ms = 0;
};
struct RepoOccupancy {
  std::string repo, worktree;
  bool occupied = false;
  std::uint64_t active_count = 0, idle_count = 0;
  std::vector<AgentCardView> agents;
};
struct AgentsResponse {
  std::vector<AgentCardView> agents;
  std::uint64_t active_count = 0, idle_count = 0;
};
struct ReposResponse {
  std::vector<RepoOccupancy> repos;
};

// Body of POST /v1/board/agents; every key but `id` may be absent or null.
struct AgentUpdate {
  std::string id;
  std::optional<std::string> parent, cwd, worktree, kind, repo, branch, working_on;
  std::optional<std::uint64_t> lease_ttl_ms;
  std::optional<bool> active, release;
  std::optional<std::string> release_match_suffix;
};

// Body of POST /v1/board/messages; `from` may be left out but is never null.
struct PostDto {
  std::string to, from, body;
};

struct BoardMessage {
  std::uint64_t cursor = 0, at_ms = 0;
  std::string from, to, body;
};

strict_json::Status read_json(strict_json::Reader& r, AgentCardView& out);
strict_json::Status read_json(strict_json::Reader& r, RepoOccupancy& out);
strict_json::Status read_json(strict_json::Reader& r, AgentsResponse& out);
strict_json::Status read_json(strict_json::Reader& r, ReposResponse& out);
strict_json::Status read_json(strict_json::Reader& r, AgentUpdate& out);
strict_json::Status read_json(strict_json::Reader& r, PostDto& out);

void write_json(strict_json::Writer& w, const AgentCardView& in);
void write_json(strict_json::Writer& w, const RepoOccupancy& in);
void write_json(strict_json::Writer& w, const AgentsResponse& in);
void write_json(strict_json::Writer& w, const ReposResponse& in);
void write_json(strict_json::Writer& w, const AgentUpdate& in);
void write_json(strict_json::Writer& w, const PostDto& in);
void write_json(strict_json::Writer& w, const BoardMessage& in);
// The card and, when there are any, its conflicts after `idle_ms`.
void write_card_with_conflicts(strict_json::Writer& w, const AgentCardView& card,
                               const std::vector<AgentCardView>& conflicts);

}  // namespace dorv::board
