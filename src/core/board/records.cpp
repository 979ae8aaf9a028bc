#include "core/board/records.hpp"

#include "strict_json/fields.hpp"

namespace dorv::board {
namespace sj = strict_json;
namespace {
constexpr auto card_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("parent", o.parent, sj::defaulted);
  v("cwd", o.cwd, sj::defaulted);
  v("worktree", o.worktree, sj::defaulted);
  v("kind", o.kind, sj::defaulted);
  v("repo", o.repo, sj::defaulted);
  v("branch", o.branch, sj::defaulted);
  v("working_on", o.working_on, sj::defaulted);
  v("updated_ms", o.updated_ms, sj::defaulted);
  v("last_active_ms", o.last_active_ms, sj::defaulted);
  v("lease_expires_ms", o.lease_expires_ms, sj::defaulted);
  v("state", o.state, sj::defaulted);
  v("lease_remaining_ms", o.lease_remaining_ms, sj::defaulted);
  v("idle_ms", o.idle_ms, sj::defaulted);
};
constexpr auto repo_fields = [](auto& v, auto& o) {
  v("repo", o.repo, sj::defaulted);
  v("worktree", o.worktree, sj::defaulted);
  v("occupied", o.occupied, sj::defaulted);
  v("active_count", o.active_count, sj::defaulted);
  v("idle_count", o.idle_count, sj::defaulted);
  v("agents", o.agents, sj::defaulted);
};
constexpr auto agents_fields = [](auto& v, auto& o) {
  v("agents", o.agents, sj::defaulted);
  v("active_count", o.active_count, sj::defaulted);
  v("idle_count", o.idle_count, sj::defaulted);
};
constexpr auto repos_fields = [](auto& v, auto& o) { v("repos", o.repos, sj::defaulted); };
constexpr auto update_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("parent", o.parent, sj::optional_omitted);
  v("cwd", o.cwd, sj::optional_omitted);
  v("worktree", o.worktree, sj::optional_omitted);
  v("kind", o.kind, sj::optional_omitted);
  v("repo", o.repo, sj::optional_omitted);
  v("branch", o.branch, sj::optional_omitted);
  v("working_on", o.working_on, sj::optional_omitted);
  v("lease_ttl_ms", o.lease_ttl_ms, sj::optional_omitted);
  v("active", o.active, sj::optional_omitted);
  v("release", o.release, sj::optional_omitted);
  v("release_match_suffix", o.release_match_suffix, sj::optional_omitted);
};
constexpr auto post_fields = [](auto& v, auto& o) {
  v("to", o.to);
  v("from", o.from, sj::defaulted);
  v("body", o.body);
};
constexpr auto message_fields = [](auto& v, auto& o) {
  v("cursor", o.cursor);
  v("at_ms", o.at_ms);
  v("from", o.from);
  v("to", o.to);
  v("body", o.body);
};
constexpr sj::Fields kCard{"struct AgentCardView", card_fields};
constexpr sj::Fields kRepo{"struct RepoOccupancy", repo_fields};
constexpr sj::Fields kAgents{"struct AgentsResponse", agents_fields};
constexpr sj::Fields kRepos{"struct ReposResponse", repos_fields};
constexpr sj::Fields kUpdate{"struct AgentUpdate", update_fields};
constexpr sj::Fields kPost{"struct PostDto", post_fields};
constexpr sj::Fields kMessage{"struct BoardMessage", message_fields};
}  // namespace

sj::Status read_json(sj::Reader& r, AgentCardView& o) {
  return kCard.read(r, o);
}
sj::Status read_json(sj::Reader& r, RepoOccupancy& o) {
  return kRepo.read(r, o);
}
sj::Status read_json(sj::Reader& r, AgentsResponse& o) {
  return kAgents.read(r, o);
}
sj::Status read_json(sj::Reader& r, ReposResponse& o) {
  return kRepos.read(r, o);
}
sj::Status read_json(sj::Reader& r, AgentUpdate& o) {
  return kUpdate.read(r, o);
}
sj::Status read_json(sj::Reader& r, PostDto& o) {
  return kPost.read(r, o);
}

void write_json(sj::Writer& w, const AgentCardView& in) {
  kCard.write(w, in);
}
void write_json(sj::Writer& w, const RepoOccupancy& in) {
  kRepo.write(w, in);
}
void write_json(sj::Writer& w, const AgentsResponse& in) {
  kAgents.write(w, in);
}
void write_json(sj::Writer& w, const ReposResponse& in) {
  kRepos.write(w, in);
}
void write_json(sj::Writer& w, const AgentUpdate& in) {
  kUpdate.write(w, in);
}
void write_json(sj::Writer& w, const PostDto& in) {
  kPost.write(w, in);
}
void write_json(sj::Writer& w, const BoardMessage& in) {
  kMessage.write(w, in);
}

void write_card_with_conflicts(sj::Writer& w, const AgentCardView& card,
                               const std::vector<AgentCardView>& conflicts) {
  w.begin_object();
  kCard.write_members(w, card);
  if (!conflicts.empty()) w.field("conflicts", conflicts);
  w.end_object();
}

}  // namespace dorv::board
