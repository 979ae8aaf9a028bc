#pragma once
// The board's reply records as the daemon's HTTP API sends them; unknown keys are skipped.
#include <cstdint>
#include <string>
#include <vector>

#include "strict_json/reader.hpp"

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

strict_json::Status read_json(strict_json::Reader& r, AgentCardView& out);
strict_json::Status read_json(strict_json::Reader& r, RepoOccupancy& out);
strict_json::Status read_json(strict_json::Reader& r, AgentsResponse& out);
strict_json::Status read_json(strict_json::Reader& r, ReposResponse& out);

}  // namespace dorv::board
