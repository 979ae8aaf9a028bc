#include "daemon/board/cards.hpp"

#include <algorithm>
#include <limits>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/git_checkout_info.hpp"
#include "core/path_norm.hpp"
#include "daemon/board/query.hpp"

namespace dorv::daemon::board {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(common::utf8::trim_white_space(s));
}

bool longer_than(std::string_view s, std::size_t chars) {
  return common::utf8::first_chars(s, chars).size() < s.size();
}

bool blank(std::string_view s) {
  return common::utf8::trim_white_space(s).empty();
}

bool is_active(const AgentCard& c, std::uint64_t now) {
  return now < c.lease_expires_ms;
}

std::uint64_t idle_base(const AgentCard& c) {
  if (c.lease_expires_ms != 0) return c.lease_expires_ms;
  if (c.last_active_ms != 0) return c.last_active_ms;
  return c.updated_ms;
}

std::uint64_t lease_end(std::uint64_t now, std::uint64_t len) {
  return now > std::numeric_limits<std::uint64_t>::max() - len
             ? std::numeric_limits<std::uint64_t>::max()
             : now + len;
}

// Active first, then the most recently active, then the most recently changed, then by id.
bool agent_order(const AgentCardView& a, const AgentCardView& b) {
  const bool aa = a.state == "active", ba = b.state == "active";
  if (aa != ba) return aa;
  if (a.last_active_ms != b.last_active_ms) return a.last_active_ms > b.last_active_ms;
  if (a.updated_ms != b.updated_ms) return a.updated_ms > b.updated_ms;
  return a.id < b.id;
}

void end_lease(AgentCard& c, std::uint64_t now) {
  if (is_active(c, now)) {
    c.last_active_ms = now;
    c.lease_expires_ms = 0;
  }
  c.lease_holder.reset();
}

// Before a card is created at the cap: the oldest idle card goes, else the oldest card; the
// map's id order settles ties.
void make_room(AgentBoard& b, const std::string& id, std::uint64_t now) {
  if (b.cards.contains(id) || b.cards.size() < kBoardCapacity) return;
  auto pick = b.cards.end();
  bool pick_idle = false;
  for (auto it = b.cards.begin(); it != b.cards.end(); ++it) {
    const bool idle = !is_active(it->second, now);
    if (pick == b.cards.end() || (idle && !pick_idle) ||
        (idle == pick_idle && it->second.updated_ms < pick->second.updated_ms)) {
      pick = it;
      pick_idle = idle;
    }
  }
  if (pick != b.cards.end()) b.cards.erase(pick);
}

void apply_fields(AgentCard& c, const AgentUpdate& u) {
  if (u.cwd) {
    const std::string dir = trimmed(*u.cwd);
    block_bad_cmd::GitCheckoutInfo g;
    std::string dir_display;
    if (!dir.empty()) {
      g = block_bad_cmd::read_git_head_and_origin(dir);
      dir_display = block_bad_cmd::path_to_clean_string(g.path);
    }
    const std::string root_display =
        dir.empty() ? std::string() : block_bad_cmd::path_to_clean_string(g.root);
    const std::string root_key = dir.empty() ? std::string() : g.key;
    const bool moved = !c.worktree_key.empty() && c.worktree_key != root_key;
    c.cwd = dir_display;
    if (u.worktree) {
      std::tie(c.worktree, c.worktree_key) = worktree_display_and_key(*u.worktree);
    } else {
      c.worktree = root_display;
      c.worktree_key = root_key;
    }
    if (moved) {
      c.repo = g.github_repo;
      c.branch = g.branch;
    } else {
      if (!g.github_repo.empty()) c.repo = g.github_repo;
      if (g.is_git) c.branch = g.branch;
    }
  } else if (u.worktree) {
    std::tie(c.worktree, c.worktree_key) = worktree_display_and_key(*u.worktree);
  }
  if (u.parent) c.parent = trimmed(*u.parent);
  if (u.kind) c.kind = trimmed(*u.kind);
  if (u.repo) c.repo = trimmed(*u.repo);
  if (u.branch) c.branch = trimmed(*u.branch);
  if (u.working_on) c.working_on = trimmed(*u.working_on);
}

bool matches(const AgentCard& c, const AgentFilter& f, const std::optional<std::string>& cwd_key,
             const std::optional<std::string>& wt_key, std::uint64_t now) {
  if (f.parent && c.parent != *f.parent) return false;
  if (f.repo && !common::ascii::iequals(c.repo, *f.repo)) return false;
  if (cwd_key && (cwd_key->empty() || c.worktree_key != *cwd_key)) return false;
  if (wt_key && (wt_key->empty() || c.worktree_key != *wt_key)) return false;
  if (f.state == AgentStateFilter::active && !is_active(c, now)) return false;
  if (f.state == AgentStateFilter::idle && is_active(c, now)) return false;
  return true;
}

std::vector<AgentCardView> matching_views(AgentBoard& b, const AgentFilter& f, std::uint64_t now,
                                          bool need_key) {
  prune_idle_cards(b, now);
  std::optional<std::string> cwd_key, wt_key;
  if (f.cwd) cwd_key = cwd_worktree_key(*f.cwd);
  if (f.worktree) wt_key = worktree_display_and_key(*f.worktree).second;
  std::vector<AgentCardView> out;
  for (const auto& [id, c] : b.cards) {
    if (need_key && c.worktree_key.empty()) continue;
    if (matches(c, f, cwd_key, wt_key, now)) out.push_back(card_view(c, now));
  }
  std::sort(out.begin(), out.end(), agent_order);
  return out;
}

}  // namespace

AgentCardView card_view(const AgentCard& c, std::uint64_t now) {
  AgentCardView v;
  v.id = c.id;
  v.parent = c.parent;
  v.cwd = c.cwd;
  v.worktree = c.worktree;
  v.kind = c.kind;
  v.repo = c.repo;
  v.branch = c.branch;
  v.working_on = c.working_on;
  v.updated_ms = c.updated_ms;
  v.last_active_ms = c.last_active_ms;
  v.lease_expires_ms = c.lease_expires_ms;
  if (is_active(c, now)) {
    v.state = "active";
    v.lease_remaining_ms = std::min<std::uint64_t>(c.lease_expires_ms - now, kMaxLeaseMs);
  } else {
    v.state = "idle";
    const auto base = idle_base(c);
    v.idle_ms = base > now ? 0 : now - base;
  }
  return v;
}

void prune_idle_cards(AgentBoard& b, std::uint64_t now) {
  std::erase_if(b.cards, [now](const auto& kv) {
    const auto& c = kv.second;
    if (is_active(c, now)) return false;
    const auto base = idle_base(c);
    return base <= now && now - base > kIdleRemovalMs;
  });
}

common::Result<std::string> validate_agent_update(const AgentUpdate& u) {
  const std::string id = trimmed(u.id);
  if (id.empty() || longer_than(id, 256) || id == "all")
    return common::fail(R"(`id` must be a non-empty agent id other than "all")");
  const bool release = u.release.value_or(false);
  if (u.active == true && release) return common::fail("cannot set both `active` and `release`");
  if (u.lease_ttl_ms && (release || u.active == false))
    return common::fail("cannot combine `lease_ttl_ms` with `release` or `active: false`");
  if (u.working_on && blank(*u.working_on) && (u.active == true || u.lease_ttl_ms))
    return common::fail("cannot acquire a lease while clearing `working_on`");
  const auto too_long = [](const std::optional<std::string>& s, std::size_t n) {
    return s && longer_than(*s, n);
  };
  if (too_long(u.parent, 256) || too_long(u.kind, 256) || too_long(u.repo, 256) ||
      too_long(u.branch, 256) || too_long(u.release_match_suffix, 256) || too_long(u.cwd, 4096) ||
      too_long(u.worktree, 4096) || too_long(u.working_on, 2048))
    return common::fail("a card field is too long");
  return id;
}

common::Result<UpsertOutcome> apply_agent_update(AgentBoard& b, const AgentUpdate& u,
                                                 std::uint64_t now) {
  auto id = validate_agent_update(u);
  if (!id) return std::unexpected(std::move(id.error()));
  prune_idle_cards(b, now);
  enum class Lease { acquire, end, none } action = Lease::none;
  std::uint64_t new_end = 0;
  if (u.active == false || u.release == true) {
    action = Lease::end;
    if (!b.cards.contains(*id)) {
      if (u.release_match_suffix && !blank(*u.release_match_suffix)) {
        const std::string suffix = trimmed(*u.release_match_suffix);
        const bool by_parent = u.parent && !u.parent->empty();
        AgentCard* only = nullptr;
        int found = 0;
        for (auto& [cid, c] : b.cards) {
          if (!is_active(c, now) || !cid.ends_with(suffix)) continue;
          if (by_parent && c.parent != *u.parent) continue;
          ++found;
          only = &c;
        }
        if (found == 1) {
          end_lease(*only, now);
          only->updated_ms = now;
          return UpsertOutcome{card_view(*only, now), {}};
        }
      }
      if (!u.cwd && !u.worktree && !u.kind && !u.repo && !u.branch && !u.working_on) {
        AgentCard blank_card;
        blank_card.id = *id;
        blank_card.updated_ms = now;
        return UpsertOutcome{card_view(blank_card, now), {}};
      }
    }
  } else if (u.working_on && blank(*u.working_on)) {
    action = Lease::end;
  } else if (u.active == true || u.lease_ttl_ms || (u.working_on && !blank(*u.working_on))) {
    action = Lease::acquire;
    const std::uint64_t len =
        u.lease_ttl_ms ? std::clamp(*u.lease_ttl_ms, kMinLeaseMs, kMaxLeaseMs) : kDefaultLeaseMs;
    new_end = lease_end(now, len);
  }
  make_room(b, *id, now);
  auto& c = b.cards[*id];
  c.id = *id;
  apply_fields(c, u);
  if (action == Lease::acquire) {
    c.lease_expires_ms = new_end;
    c.last_active_ms = now;
  } else if (action == Lease::end) {
    end_lease(c, now);
  }
  c.updated_ms = now;
  UpsertOutcome out{card_view(c, now), {}};
  if (is_active(c, now) && !c.worktree_key.empty()) {
    for (const auto& [oid, o] : b.cards)
      if (oid != c.id && is_active(o, now) && o.worktree_key == c.worktree_key)
        out.conflicts.push_back(card_view(o, now));
    std::sort(out.conflicts.begin(), out.conflicts.end(), agent_order);
  }
  return out;
}

common::Result<UpsertOutcome> upsert_agent(AgentBoard& b, const AgentUpdate& u, std::uint64_t now) {
  std::lock_guard lock(b.mu);
  return apply_agent_update(b, u, now);
}

std::optional<AgentCardView> release_agent_lease(AgentBoard& b, std::string_view id,
                                                 std::uint64_t now) {
  std::lock_guard lock(b.mu);
  prune_idle_cards(b, now);
  const auto it = b.cards.find(std::string(id));
  if (it == b.cards.end()) return std::nullopt;
  end_lease(it->second, now);
  it->second.updated_ms = now;
  return card_view(it->second, now);
}

std::optional<AgentCard> find_agent_card(AgentBoard& b, std::string_view id) {
  std::lock_guard lock(b.mu);
  const auto it = b.cards.find(std::string(id));
  if (it == b.cards.end()) return std::nullopt;
  return it->second;
}

void touch_api_session_card(AgentBoard& b, std::string_view session_id,
                            const std::filesystem::path& cwd, std::string_view kind,
                            std::string_view turn_id, std::uint64_t now) {
  AgentUpdate u;
  u.id = std::string(session_id);
  u.cwd = path_norm::strip_verbatim_prefix(cwd).string();
  u.kind = std::string(kind);
  std::lock_guard lock(b.mu);
  auto id = validate_agent_update(u);
  if (!id) return;
  prune_idle_cards(b, now);
  make_room(b, *id, now);
  auto& c = b.cards[*id];
  c.id = *id;
  apply_fields(c, u);
  c.lease_expires_ms = lease_end(now, kDefaultLeaseMs);
  c.last_active_ms = now;
  c.lease_holder = std::string(turn_id);
  c.updated_ms = now;
}

void renew_agent_lease(AgentBoard& b, std::string_view id, std::string_view holder,
                       std::uint64_t now) {
  std::lock_guard lock(b.mu);
  const auto it = b.cards.find(std::string(id));
  if (it == b.cards.end() || it->second.lease_holder != holder) return;
  auto& c = it->second;
  const std::uint64_t since = now > c.last_active_ms ? now - c.last_active_ms : 0;
  if (since <= kRenewThrottleMs && is_active(c, now)) return;
  c.lease_expires_ms = lease_end(now, kDefaultLeaseMs);
  c.last_active_ms = now;
  c.updated_ms = now;
}

void clear_agent_work(AgentBoard& b, std::string_view id, std::string_view holder,
                      std::uint64_t now) {
  std::lock_guard lock(b.mu);
  const auto it = b.cards.find(std::string(id));
  if (it == b.cards.end() || it->second.lease_holder != holder) return;
  end_lease(it->second, now);
  it->second.updated_ms = now;
}

AgentList list_agents(AgentBoard& b, const AgentFilter& f, std::uint64_t now) {
  AgentList out;
  out.agents = matching_views(b, f, now, false);
  for (const auto& v : out.agents) (v.state == "active" ? out.active_count : out.idle_count)++;
  return out;
}

std::vector<RepoOccupancy> list_repos(AgentBoard& b, const AgentFilter& f, std::uint64_t now) {
  // Views come in agent order; a row keeps that order, and rows appear by key.
  std::map<std::string, RepoOccupancy> rows;
  prune_idle_cards(b, now);
  std::optional<std::string> cwd_key, wt_key;
  if (f.cwd) cwd_key = cwd_worktree_key(*f.cwd);
  if (f.worktree) wt_key = worktree_display_and_key(*f.worktree).second;
  std::vector<std::pair<std::string, AgentCardView>> views;
  for (const auto& [id, c] : b.cards)
    if (!c.worktree_key.empty() && matches(c, f, cwd_key, wt_key, now))
      views.emplace_back(c.worktree_key, card_view(c, now));
  std::sort(views.begin(), views.end(),
            [](const auto& a, const auto& b2) { return agent_order(a.second, b2.second); });
  for (auto& [key, v] : views) rows[key].agents.push_back(std::move(v));
  std::vector<RepoOccupancy> out;
  for (auto& [key, row] : rows) {
    for (const auto& v : row.agents) {
      if (row.repo.empty()) row.repo = v.repo;
      (v.state == "active" ? row.active_count : row.idle_count)++;
    }
    row.worktree = row.agents.front().worktree;
    row.occupied = row.active_count > 0;
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end(), [](const RepoOccupancy& a, const RepoOccupancy& c) {
    if (a.occupied != c.occupied) return a.occupied;
    if (a.active_count != c.active_count) return a.active_count > c.active_count;
    if (a.repo != c.repo) return a.repo < c.repo;
    return a.worktree < c.worktree;
  });
  return out;
}

std::vector<RepoOccupancy> list_all_agents(AgentBoard& b) {
  std::lock_guard lock(b.mu);
  return list_repos(b, {}, common::unix_ms_now());
}

std::optional<AgentStateFilter> parse_agent_state(std::string_view text) {
  const auto l = common::ascii::lower(common::utf8::trim_white_space(text));
  if (l.empty() || l == "all") return AgentStateFilter::all;
  if (l == "active") return AgentStateFilter::active;
  if (l == "idle") return AgentStateFilter::idle;
  return std::nullopt;
}

common::Result<std::optional<AgentStateFilter>> parse_state_filter(std::string_view url) {
  if (query_flag(url, "active_only")) return AgentStateFilter::active;
  const auto raw = query_param(url, "state");
  if (!raw) return std::optional<AgentStateFilter>{};
  const auto text = percent_decode(*raw, true);
  if (text.empty()) return std::optional<AgentStateFilter>{};
  auto s = parse_agent_state(text);
  if (!s) return common::fail(std::string(kStateError));
  return s;
}

std::string cwd_worktree_key(std::string_view dir) {
  const auto t = common::utf8::trim_white_space(dir);
  if (t.empty()) return {};
  const auto canon = path_norm::canonicalize_lenient(std::filesystem::path(std::string(t)));
  if (auto found = block_bad_cmd::find_git_dir_upwards(canon))
    return path_norm::path_match_key(found->first);
  return path_norm::path_match_key(canon);
}

std::pair<std::string, std::string> worktree_display_and_key(std::string_view path) {
  const auto t = common::utf8::trim_white_space(path);
  if (t.empty()) return {};
  const auto canon = path_norm::canonicalize_lenient(std::filesystem::path(std::string(t)));
  return {block_bad_cmd::path_to_clean_string(canon), path_norm::path_match_key(canon)};
}

}  // namespace dorv::daemon::board
