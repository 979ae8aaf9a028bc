/*
 * Turns one board command into a single request to the daemon's API and prints the reply as JSON
 * or as text. run_board_command finds the state folder and the endpoint, builds the target, sends
 * it, and hands the parsed reply to a render function. The render functions only build strings,
 * and the text reaches stdout in one write at the end. Exit code 2 means an empty agent id, and 1
 * any other failure reported here.
 */
#include "main/main/board_command.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "core/board/client.hpp"
#include "strict_json/reader.hpp"

namespace dorv::main {

namespace fs = std::filesystem;
using board::AgentCardView;
using namespace std::chrono_literals;

namespace {

std::string trimmed(std::string_view s) {
  return std::string(common::utf8::trim_white_space(s));
}
// Keeps a blank cell visible: text made only of white space becomes `-`, other text comes back
// trimmed.
std::string or_dash(std::string_view s) {
  auto t = trimmed(s);
  return t.empty() ? "-" : t;
}
// Counts UTF-8 sequences, not bytes, so a two-byte letter takes one column place. Where the
// sequence length is 0 the loop steps one byte and counts it as a character, which also keeps it
// moving on broken text.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto len = common::utf8::sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// The parse does not throw, and a discarded result is not an object, so a body that is not JSON
// leaves both defaults. An empty body with status 502 prints "error: request rejected (HTTP 502)"
// after the label.
void print_request_error(std::string_view label, std::uint16_t status, std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  std::string code = "error", message = "request rejected";
  if (j.is_object()) {
    if (auto c = j.find("code"); c != j.end() && c->is_string()) code = c->get<std::string>();
    if (auto m = j.find("message"); m != j.end() && m->is_string()) message = m->get<std::string>();
  }
  common::log::plain("{} failed: {}: {} (HTTP {})", label, code, message, status);
}

// The output is valid JSON whatever the body was: a body that does not parse prints as `null`, one
// that dump refuses as `{}`. Object keys come out sorted, because nlohmann::json keeps them in a
// map.
void print_json(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  std::string out;
  try {
    out = j.is_discarded() ? "null" : j.dump(2);
  } catch (const nlohmann::json::exception&) {
    out = "{}";
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The active agents of a block conflict when they do not all descend from one root.
bool block_conflicts(const std::vector<AgentCardView>& agents) {
  std::vector<const AgentCardView*> active;
  // Holds idle agents too, so two active agents joined through an idle parent still reach one
  // root. The pointers lead into `agents`, which outlives both containers.
  std::map<std::string, const AgentCardView*> by_id;
  for (const auto& a : agents) {
    by_id[a.id] = &a;
    if (a.state == "active") active.push_back(&a);
  }
  if (active.size() < 2) return false;
  std::set<std::string> roots;
  for (const auto* a : active) {
    std::set<std::string> seen;
    const AgentCardView* cur = a;
    std::string root;
    while (true) {
      // The climb ends at an agent without a parent or at the first id seen twice; without the
      // second test a parent cycle would loop forever.
      if (cur->parent.empty() || !seen.insert(cur->id).second) {
        root = cur->id;
        break;
      }
      auto it = by_id.find(cur->parent);
      // A parent outside this block still serves as the root by its id, so two active agents that
      // both name the same unlisted parent X do not conflict.
      if (it == by_id.end()) {
        root = cur->parent;
        break;
      }
      cur = it->second;
    }
    roots.insert(root);
  }
  return roots.size() > 1;
}

// Rows in forest order: roots in reply order, each with its children depth-first; agents left on
// parent cycles come after, each as a root.
std::vector<std::vector<std::string>> forest_rows(const std::vector<AgentCardView>& agents) {
  std::set<std::string> ids;
  for (const auto& a : agents) ids.insert(a.id);
  std::set<std::string> shown;
  std::vector<std::vector<std::string>> rows;
  std::function<void(const AgentCardView&, std::size_t)> visit = [&](const AgentCardView& a,
                                                                     std::size_t depth) {
    // Each id is printed once. The same test ends the recursion on parent cycles.
    if (!shown.insert(a.id).second) return;
    std::string cell;
    // A top row that still names a parent has one that is unlisted, is the agent itself or lies on
    // a cycle, so the parent is shown. Deeper rows indent by two spaces a level: depth 2 gives
    // four spaces before the arrow.
    if (depth == 0)
      cell = a.parent.empty() ? a.id : fmt::format("{} (parent: {})", a.id, a.parent);
    else
      cell = std::string(depth * 2, ' ') + "-> " + a.id;
    rows.push_back({"  " + cell, a.state, or_dash(a.kind), or_dash(a.branch),
                    format_lease_or_idle(a), or_dash(a.working_on)});
    for (const auto& c : agents)
      if (c.parent == a.id && &c != &a) visit(c, depth + 1);
  };
  for (const auto& a : agents)
    if (a.parent.empty() || !ids.contains(a.parent) || a.parent == a.id) visit(a, 0);
  // Agents already shown return at once, so this pass adds only those the first could not reach.
  // If A and B are each other's parent, A becomes a top row and B its child.
  for (const auto& a : agents) visit(a, 0);
  return rows;
}

template <class T>
std::optional<T> read_reply(std::string_view body, std::string_view label) {
  strict_json::Options o;
  auto r = strict_json::parse<T>(body, o);
  if (!r) {
    common::log::plain("{}: invalid daemon response: {}", label, r.error().message());
    return std::nullopt;
  }
  return *r;
}

}  // namespace

// `first` is cleared only after the empty test, so skipped parameters never leave a leading `&`.
// An empty repo and cwd with active_only "true" give `?active_only=true`. Keys are appended as
// they stand and must need no encoding.
std::string build_board_query_path(std::string_view path,
                                   const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out(path);
  bool first = true;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    out += first ? '?' : '&';
    first = false;
    out += k;
    out += '=';
    out += common::percent::encode_component(v);
  }
  return out;
}

// The daemon is another process, so a relative path is joined to the caller's own folder first.
// The join does not resolve dots: `../x` from `/work` becomes `/work/../x`. If the current folder
// cannot be read, the trimmed text is used as given.
std::string normalize_board_cwd_filter(std::string_view cwd) {
  const auto t = trimmed(cwd);
  if (t.empty()) return t;
  fs::path p(t);
  if (p.is_absolute()) return t;
  std::error_code ec;
  const auto here = fs::current_path(ec);
  if (ec) return t;
  return common::utf8::lossy((here / p).string());
}

// Works in two passes, since no line can be padded before the widest cell of each column is known.
std::string render_text_table(const std::vector<std::string>& headers,
                              const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(headers.size(), 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // A row longer than the headers adds columns instead of writing past the end of `width`.
      if (i >= width.size()) width.push_back(0);
      width[i] = std::max(width[i], chars(cells[i]));
    }
  };
  measure(headers);
  for (const auto& r : rows) measure(r);
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out += "  ";
      out += cells[i];
      // The subtraction cannot wrap below zero: measure has already seen this cell, so the width
      // is at least its length.
      if (i + 1 < cells.size()) out.append(width[i] - chars(cells[i]), ' ');
    }
    out += '\n';
  };
  line(headers);
  for (const auto& r : rows) line(r);
  return out;
}

std::string format_lease_or_idle(const AgentCardView& card) {
  // With `hours` false the callers pass a `t` below 3600, so the remainders are plain minutes and
  // seconds. The hour form drops seconds: 3725 s gives "1h 02m".
  auto form = [](std::uint64_t hours_part, std::uint64_t t, bool hours) {
    if (hours) return fmt::format("{}h {:02}m", hours_part, (t % 3600) / 60);
    if (t % 3600 < 60) return fmt::format("{}s", t % 60);
    return fmt::format("{}m {:02}s", (t % 3600) / 60, t % 60);
  };
  // A lease rounds up and shows at least one second, so an active agent never reads 0s: 1 ms gives
  // "1s left", 61000 ms "1m 01s left". Idle time rounds down: 59999 ms gives "idle 59s".
  if (card.state == "active") {
    const std::uint64_t t = std::max<std::uint64_t>(1, (card.lease_remaining_ms + 999) / 1000);
    return form(t / 3600, t, t >= 3600) + " left";
  }
  const std::uint64_t m = card.idle_ms, t = m / 1000;
  return "idle " + form(m / 3'600'000, t, m > 3'599'999);
}

std::string render_repos_view(const board::ReposResponse& r) {
  if (r.repos.empty()) return "No repos on the board.\n";
  std::string out;
  bool first = true;
  for (const auto& row : r.repos) {
    if (!first) out += '\n';
    first = false;
    std::string status;
    // A conflict is tested first, since such a block is normally occupied as well and would
    // otherwise show only its counts.
    if (block_conflicts(row.agents))
      status = fmt::format("CONFLICT ({} active, {} idle)", row.active_count, row.idle_count);
    else if (row.occupied)
      status = fmt::format("{} active, {} idle", row.active_count, row.idle_count);
    else
      status = fmt::format("idle ({})", row.idle_count);
    out += fmt::format("{}  {}  [{}]\n", row.repo.empty() ? "(no git repo)" : row.repo,
                       or_dash(row.worktree), status);
    out += render_text_table({"  AGENT", "STATE", "KIND", "BRANCH", "LEASE / IDLE", "WORKING ON"},
                             forest_rows(row.agents));
  }
  return out;
}

std::string render_agents_view(const board::AgentsResponse& r) {
  if (r.agents.empty()) return "No agents on the board.\n";
  std::string out = fmt::format("Board agents: {} total ({} active, {} idle)\n", r.agents.size(),
                                r.active_count, r.idle_count);
  std::vector<std::vector<std::string>> rows;
  for (const auto& a : r.agents) {
    std::string place = !a.repo.empty() ? a.repo : or_dash(a.worktree);
    rows.push_back({a.id, a.state, or_dash(a.parent), or_dash(a.kind), place, or_dash(a.branch),
                    format_lease_or_idle(a), or_dash(a.working_on)});
  }
  out += render_text_table({"AGENT", "STATE", "PARENT", "KIND", "REPO / WORKTREE", "BRANCH",
                            "LEASE / IDLE", "WORKING ON"},
                           rows);
  return out;
}

int run_board_command(const std::optional<fs::path>& state_dir, const cli::BoardCommand& command) {
  // The last `else` of both chains below takes whatever is not Repos or Agents as a release and
  // dereferences this pointer, so a new command kind needs its own branch in each.
  const auto* release = std::get_if<cli::BoardCommand::Release>(&command.value);
  if (release && trimmed(release->id).empty()) {
    common::log::plain("board release: agent id must not be empty");
    return 2;
  }
  const auto state = board::resolve_daemon_state_dir(state_dir);
  if (!state) {
    common::log::plain("board unavailable: could not resolve daemon state directory");
    return 1;
  }
  const auto endpoint = board::read_api_endpoint(*state);
  if (!endpoint) {
    common::log::plain(
        "board unavailable: daemon is not running or API listener is unavailable (state dir: {})",
        state->string());
    return 1;
  }
  std::string label, target;
  // The agents view and the release share one path; the release differs by carrying a body, which
  // stays empty for both views.
  std::optional<std::string> body;
  bool json = false;
  if (const auto* r = std::get_if<cli::BoardCommand::Repos>(&command.value)) {
    label = "board repos";
    json = r->json;
    target = build_board_query_path("/v1/board/repos",
                                    {{"repo", trimmed(r->repo.value_or(""))},
                                     {"cwd", normalize_board_cwd_filter(r->cwd.value_or(""))},
                                     {"active_only", r->active ? "true" : ""}});
  } else if (const auto* g = std::get_if<cli::BoardCommand::Agents>(&command.value)) {
    label = "board agents";
    json = g->json;
    target = build_board_query_path("/v1/board/agents",
                                    {{"parent", trimmed(g->parent.value_or(""))},
                                     {"repo", trimmed(g->repo.value_or(""))},
                                     {"cwd", normalize_board_cwd_filter(g->cwd.value_or(""))},
                                     {"active_only", g->active ? "true" : ""}});
  } else {
    label = "board release";
    json = release->json;
    target = "/v1/board/agents";
    nlohmann::ordered_json j;
    j["id"] = trimmed(release->id);
    j["release"] = true;
    body = j.dump();
  }
  auto reply = board::api_request(*endpoint, target, body, 2s, 5s);
  if (!reply) {
    common::log::plain("{} failed: {}", label, reply.error().message());
    return 1;
  }
  if (reply->status != 200) {
    print_request_error(label, reply->status, reply->body);
    return 1;
  }
  // JSON output bypasses the typed records, so a reply that does not fit them still prints.
  if (json) {
    print_json(reply->body);
    return 0;
  }
  if (std::holds_alternative<cli::BoardCommand::Repos>(command.value)) {
    auto r = read_reply<board::ReposResponse>(reply->body, label);
    if (!r) return 1;
    write_out(render_repos_view(*r));
  } else if (std::holds_alternative<cli::BoardCommand::Agents>(command.value)) {
    auto r = read_reply<board::AgentsResponse>(reply->body, label);
    if (!r) return 1;
    write_out(render_agents_view(*r));
  } else {
    auto c = read_reply<AgentCardView>(reply->body, label);
    if (!c) return 1;
    // A card with neither worktree nor cwd is reported as having had no active lease, under the id
    // typed on the command line.
    const std::string place = !c->worktree.empty() ? c->worktree : c->cwd;
    if (!place.empty())
      write_out(fmt::format("[dorv] released board lease for {} ({}, state: {})\n", c->id, place,
                            c->state));
    else
      write_out(fmt::format("[dorv] board lease for {} is idle (no active lease found)\n",
                            trimmed(release->id)));
  }
  return 0;
}

}  // namespace dorv::main
