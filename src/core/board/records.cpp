#include "core/board/records.hpp"

#include "strict_json/fields.hpp"

namespace dorv::board {
namespace sj = strict_json;
namespace {
constexpr auto card_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("parent", o.parent);
  v("cwd", o.cwd);
  v("worktree", o.worktree);
  v("kind", o.kind);
  v("repo", o.repo);
  v("branch", o.branch);
  v("working_on", o.working_on);
  v("updated_ms", o.updated_ms);
  v("last_active_ms", o.last_active_ms);
  v("lease_expires_ms", o.lease_expires_ms);
  v("state", o.state);
  v("lease_remaining_ms", o.lease_remaining_ms);
  v("idle_ms", o.idle_ms);
};
constexpr auto repo_fields = [](auto& v, auto& o) {
  v("repo", o.repo);
  v("worktree", o.worktree);
  v("occupied", o.occupied);
  v("active_count", o.active_count);
  v("idle_count", o.idle_count);
  v("agents", o.agents);
};
constexpr auto agents_fields = [](auto& v, auto& o) {
  v("agents", o.agents);
  v("active_count", o.active_count);
  v("idle_count", o.idle_count);
};
constexpr auto repos_fields = [](auto& v, auto& o) { v("repos", o.repos); };
}  // namespace

sj::Status read_json(sj::Reader& r, AgentCardView& o) {
  return sj::Fields{"struct AgentCardView", card_fields}.read(r, o);
}

sj::Status read_json(sj::Reader& r, RepoOccupancy& o) {
  return sj::Fields{"struct RepoOccupancy", repo_fields}.read(r, o);
}

sj::Status read_json(sj::Reader& r, AgentsResponse& o) {
  return sj::Fields{"struct AgentsResponse", agents_fields}.read(r, o);
}

sj::Status read_json(sj::Reader& r, ReposResponse& o) {
  return sj::Fields{"struct ReposResponse", repos_fields}.read(r, o);
}

}  // namespace dorv::board
