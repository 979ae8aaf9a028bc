#pragma once
// The daemon's board of agent cards: who each agent is, where it works, what it does, and
// whether it holds a lease (a promise to be active until a deadline). In memory only; one mutex
// over the whole board, which holds at most 512 cards.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "core/board/records.hpp"

namespace dorv::daemon::board {

using dorv::board::AgentCardView;
using dorv::board::AgentUpdate;
using dorv::board::RepoOccupancy;

inline constexpr std::size_t kBoardCapacity = 512;
inline constexpr std::uint64_t kDefaultLeaseMs = 300'000;
inline constexpr std::uint64_t kMinLeaseMs = 1'000;
inline constexpr std::uint64_t kMaxLeaseMs = 900'000;
inline constexpr std::uint64_t kRenewThrottleMs = 29'999;
inline constexpr std::uint64_t kIdleRemovalMs = 14'399'999;

struct AgentCard {
  std::string id, parent, cwd, worktree, kind, repo, branch, working_on;
  std::string worktree_key;                 // decides conflicts and occupancy rows; never shown
  std::optional<std::string> lease_holder;  // the API-session turn holding the lease
  std::uint64_t updated_ms = 0, last_active_ms = 0, lease_expires_ms = 0;
};

enum class AgentStateFilter { active, idle, all };

struct AgentFilter {
  std::optional<std::string> parent, repo, cwd, worktree;
  std::optional<AgentStateFilter> state;
};

struct AgentBoard {
  std::mutex mu;
  std::map<std::string, AgentCard> cards;
};

struct UpsertOutcome {
  AgentCardView card;
  std::vector<AgentCardView> conflicts;
};

struct AgentList {
  std::vector<AgentCardView> agents;
  std::uint64_t active_count = 0, idle_count = 0;
};

// The trimmed id, or the refusal text.
common::Result<std::string> validate_agent_update(const AgentUpdate& u);

// These take the board lock themselves.
common::Result<UpsertOutcome> upsert_agent(AgentBoard& b, const AgentUpdate& u,
                                           std::uint64_t now = common::unix_ms_now());
std::optional<AgentCardView> release_agent_lease(AgentBoard& b, std::string_view id,
                                                 std::uint64_t now = common::unix_ms_now());
std::optional<AgentCard> find_agent_card(AgentBoard& b, std::string_view id);
// A headless turn of an API session starts: the card gets a lease held by that turn.
void touch_api_session_card(AgentBoard& b, std::string_view session_id,
                            const std::filesystem::path& cwd, std::string_view kind,
                            std::string_view turn_id, std::uint64_t now = common::unix_ms_now());
void renew_agent_lease(AgentBoard& b, std::string_view id, std::string_view holder,
                       std::uint64_t now = common::unix_ms_now());
void clear_agent_work(AgentBoard& b, std::string_view id, std::string_view holder,
                      std::uint64_t now = common::unix_ms_now());
std::vector<RepoOccupancy> list_all_agents(AgentBoard& b);

// These expect the caller to hold the board lock.
common::Result<UpsertOutcome> apply_agent_update(AgentBoard& b, const AgentUpdate& u,
                                                 std::uint64_t now);
AgentList list_agents(AgentBoard& b, const AgentFilter& f, std::uint64_t now);
std::vector<RepoOccupancy> list_repos(AgentBoard& b, const AgentFilter& f, std::uint64_t now);
void prune_idle_cards(AgentBoard& b, std::uint64_t now);
AgentCardView card_view(const AgentCard& c, std::uint64_t now);

// The listing URL's state filter: `active_only`, else `state`; an unknown word is the error.
common::Result<std::optional<AgentStateFilter>> parse_state_filter(std::string_view url);
std::optional<AgentStateFilter> parse_agent_state(std::string_view text);
inline constexpr std::string_view kStateError = R"(`state` must be "active", "idle", or "all")";

// The match key of the checkout root holding `dir` (of `dir` itself outside a checkout).
std::string cwd_worktree_key(std::string_view dir);
// A worktree path's display form and match key; no checkout search.
std::pair<std::string, std::string> worktree_display_and_key(std::string_view path);

}  // namespace dorv::daemon::board
