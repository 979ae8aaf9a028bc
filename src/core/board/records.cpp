#include "core/board/records.hpp"

namespace dorv::board {
namespace sj = strict_json;
namespace {
constexpr sj::Field kCard[] = {{"id"},
                               {"parent"},
                               {"cwd"},
                               {"worktree"},
                               {"kind"},
                               {"repo"},
                               {"branch"},
                               {"working_on"},
                               {"updated_ms"},
                               {"last_active_ms"},
                               {"lease_expires_ms"},
                               {"state"},
                               {"lease_remaining_ms"},
                               {"idle_ms"}};
constexpr sj::Field kRepo[] = {{"repo"},         {"worktree"},   {"occupied"},
                               {"active_count"}, {"idle_count"}, {"agents"}};
constexpr sj::Field kAgents[] = {{"agents"}, {"active_count"}, {"idle_count"}};
constexpr sj::Field kRepos[] = {{"repos"}};
}  // namespace

sj::Status read_json(sj::Reader& r, AgentCardView& o) {
  return r.read_record({"struct AgentCardView", kCard},
                       [&](sj::Reader& r, std::size_t f) -> sj::Status {
                         switch (f) {
                           case 0:
                             return r.read(o.id);
                           case 1:
                             return r.read(o.parent);
                           case 2:
                             return r.read(o.cwd);
                           case 3:
                             return r.read(o.worktree);
                           case 4:
                             return r.read(o.kind);
                           case 5:
                             return r.read(o.repo);
                           case 6:
                             return r.read(o.branch);
                           case 7:
                             return r.read(o.working_on);
                           case 8:
                             return r.read(o.updated_ms);
                           case 9:
                             return r.read(o.last_active_ms);
                           case 10:
                             return r.read(o.lease_expires_ms);
                           case 11:
                             return r.read(o.state);
                           case 12:
                             return r.read(o.lease_remaining_ms);
                           default:
                             return r.read(o.idle_ms);
                         }
                       });
}

sj::Status read_json(sj::Reader& r, RepoOccupancy& o) {
  return r.read_record({"struct RepoOccupancy", kRepo},
                       [&](sj::Reader& r, std::size_t f) -> sj::Status {
                         switch (f) {
                           case 0:
                             return r.read(o.repo);
                           case 1:
                             return r.read(o.worktree);
                           case 2:
                             return r.read(o.occupied);
                           case 3:
                             return r.read(o.active_count);
                           case 4:
                             return r.read(o.idle_count);
                           default:
                             return r.read(o.agents);
                         }
                       });
}

sj::Status read_json(sj::Reader& r, AgentsResponse& o) {
  return r.read_record({"struct AgentsResponse", kAgents},
                       [&](sj::Reader& r, std::size_t f) -> sj::Status {
                         switch (f) {
                           case 0:
                             return r.read(o.agents);
                           case 1:
                             return r.read(o.active_count);
                           default:
                             return r.read(o.idle_count);
                         }
                       });
}

sj::Status read_json(sj::Reader& r, ReposResponse& o) {
  return r.read_record({"struct ReposResponse", kRepos},
                       [&](sj::Reader& r, std::size_t) -> sj::Status { return r.read(o.repos); });
}

}  // namespace dorv::board
