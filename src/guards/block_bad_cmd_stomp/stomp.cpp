/*
 * Builds the advisory text for an edit that lands in a worktree where other agents are active.
 * board_stomp_advisory turns the tool call into target paths, reduces them to checkout roots, gets
 * the peers from a cache file or the board query, filters out the caller's own entries and formats
 * a line per worktree. State between calls lives in two folders under the state directory: one for
 * cached peers, shared by the agents, and one for the peer ids last announced to an agent. Peers
 * must be sorted by id before they are deduplicated and before their ids are saved, or equal sets
 * would compare as different.
 */
#include "guards/block_bad_cmd_stomp/stomp.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"

namespace dorv::block_bad_cmd_stomp {

namespace fs = std::filesystem;
using block_bad_cmd::Json;

namespace {

// Names are compared exactly, case included. A tool missing here gets no advisory; one added here
// whose input names its paths differently also needs a branch in edited_paths, or the working
// directory is checked instead.
constexpr std::string_view kEditTools[] = {"Edit",
                                           "Write",
                                           "MultiEdit",
                                           "edit_file",
                                           "write_file",
                                           "apply_patch",
                                           "NotebookEdit",
                                           "write_to_file",
                                           "replace_file_content",
                                           "multi_replace_file_content"};

// Returns an owned copy, so callers may pass a temporary string.
std::string trim(std::string_view s) {
  return std::string(common::utf8::trim_white_space(s));
}

// Lower-case ASCII letters, keep digits and "_", everything else "-", no "-" at either end.
std::string slugify(std::string_view s) {
  std::string out;
  for (char c : s) {
    const char l = common::ascii::to_lower(c);
    out.push_back(common::ascii::is_alnum(l) || l == '_' ? l : '-');
  }
  // An input that was empty or turned wholly into dashes yields an empty slug, which
  // stomp_identity treats as missing. Inner dashes are not merged: "Code  Review!" becomes
  // "code--review".
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

// The cut comes after the dashes are trimmed, so "abcdefg-123" gives "abcdefg-".
std::string short_slug(std::string_view id) {
  return slugify(id).substr(0, 8);
}

// The second spelling is tried when the first key is absent. A first key that holds a non-string
// ends the lookup with none, unlike first_string_field, which moves on to the next name.
std::optional<std::string> member_string(const Json& payload, const char* a, const char* b) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(a);
  if (it == payload.end()) it = payload.find(b);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty result is not an error: the caller then falls back to the working directory of the
// call.
std::vector<std::string> edited_paths(const block_bad_cmd::HookToolCall& call) {
  std::vector<std::string> out;
  if (!call.tool_input) return out;
  const Json& in = *call.tool_input;
  if (call.tool_name == "NotebookEdit") {
    if (auto p = first_string_field(in, {"notebook_path", "file_path", "path"})) out.push_back(*p);
  } else if (call.tool_name == "apply_patch") {
    std::optional<std::string> text;
    if (in.is_string()) {
      text = in.get<std::string>();
    } else if (in.is_object()) {
      // The first key that holds a string wins, so "input" is not read when "patch" is usable.
      for (const char* k : {"patch", "input"}) {
        auto it = in.find(k);
        if (it != in.end() && it->is_string()) {
          text = it->get<std::string>();
          break;
        }
      }
    }
    if (text) {
      std::size_t i = 0;
      // The bound includes the size so that a last line without a newline is still read; the break
      // on j at the end of the text stops the loop.
      while (i <= text->size()) {
        std::size_t j = text->find('\n', i);
        if (j == std::string::npos) j = text->size();
        std::string_view line = std::string_view(*text).substr(i, j - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = common::utf8::trim_white_space(line);
        // "*** Update File: src/a.cpp" yields "src/a.cpp". A patch that moves a file reports both
        // the old path and the "Move to" one, since they may lie in different worktrees.
        for (std::string_view m :
             {"*** Update File: ", "*** Add File: ", "*** Delete File: ", "*** Move to: "}) {
          if (line.substr(0, m.size()) == m) {
            std::string rest = trim(line.substr(m.size()));
            if (!rest.empty()) out.push_back(rest);
            break;
          }
        }
        if (j == text->size()) break;
        i = j + 1;
      }
    }
  } else if (auto p = first_string_field(in, {"file_path", "path", "Path", "TargetFile"})) {
    out.push_back(*p);
  }
  return out;
}

// None means the board has to be asked again, whatever the cause: unreadable, malformed or
// expired. An empty vector is a valid hit that says no agents were listed.
std::optional<std::vector<CachedPeer>> read_cache(const Path& file, std::uint64_t now) {
  auto text = common::read_file(file, 4 << 20);
  if (!text) return std::nullopt;
  auto doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto at = doc.find("fetched_at_ms");
  auto agents = doc.find("agents");
  if (at == doc.end() || !at->is_number_unsigned() || agents == doc.end() || !agents->is_array())
    return std::nullopt;
  auto fetched = at->get<std::uint64_t>();
  // The first test guards the unsigned subtraction, which would wrap if the clock had gone back.
  // An age of 9999 ms is still fresh, 10000 is not.
  if (now < fetched || now - fetched >= 10000) return std::nullopt;
  std::vector<CachedPeer> peers;
  for (const auto& a : *agents) {
    // One bad entry discards the whole file, because a partial list could hide a peer.
    if (!a.is_object()) return std::nullopt;
    auto id = a.find("id"), wo = a.find("working_on"), st = a.find("state");
    if (id == a.end() || !id->is_string() || wo == a.end() || !wo->is_string() || st == a.end() ||
        !st->is_string())
      return std::nullopt;
    peers.push_back({id->get<std::string>(), wo->get<std::string>(), st->get<std::string>()});
  }
  return peers;
}

}  // namespace

// Unset, not valid UTF-8 and blank are the same to callers, so a blank variable lets the next
// source of an identity be tried.
std::optional<std::string> env_trimmed(std::string_view name) {
  auto v = common::env::get(name);
  if (!v || !common::utf8::valid(*v)) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> first_string_field(const Json& value,
                                              std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view n : names) {
    auto it = value.find(std::string(n));
    if (it == value.end() || !it->is_string()) continue;
    std::string t = trim(it->get<std::string>());
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// The id is the one required field. A missing or non-string "state" counts as "active", so an
// agent that reports no state is still announced.
std::optional<CachedPeer> peer_from_agent_json(const Json& agent) {
  if (!agent.is_object()) return std::nullopt;
  auto id = agent.find("id");
  if (id == agent.end() || !id->is_string()) return std::nullopt;
  CachedPeer p;
  p.id = trim(id->get<std::string>());
  if (p.id.empty()) return std::nullopt;
  auto wo = agent.find("working_on");
  if (wo != agent.end() && wo->is_string()) p.working_on = trim(wo->get<std::string>());
  auto st = agent.find("state");
  p.state = st != agent.end() && st->is_string() ? st->get<std::string>() : "active";
  return p;
}

// Besides the exact id, this drops the entries that may be the caller under another name. A blank
// state counts as active here too.
bool is_other_active_peer(const StompIdentity& who, const CachedPeer& peer) {
  if (peer.state != "active" && !peer.state.empty()) return false;
  if (peer.id.empty() || peer.id == who.id) return false;
  auto ends_with = [](std::string_view s, std::string_view suf) {
    return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
  };
  if (who.parent) {
    if (peer.id == *who.parent) return false;
    // With parent "s1" and suffix "-1a2b3c4d", the peer "s1/explore-1a2b3c4d" is taken as the
    // caller, although the payload gave no type and the caller's own id reads "s1/agent-1a2b3c4d".
    if (who.agent_suffix && peer.id.rfind(*who.parent + "/", 0) == 0 &&
        ends_with(peer.id, *who.agent_suffix))
      return false;
  } else if (who.agent_suffix) {
    // Without a parent the caller's id has no "s1/" part, so a match is limited to ids without a
    // slash.
    if (peer.id.find('/') == std::string::npos && ends_with(peer.id, *who.agent_suffix))
      return false;
  }
  return true;
}

// std::unique compares neighbours, hence the sorted input. The first entry of an id is kept.
std::vector<CachedPeer> dedup_peers_by_id(std::vector<CachedPeer> sorted) {
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const CachedPeer& a, const CachedPeer& b) { return a.id == b.id; }),
               sorted.end());
  return sorted;
}

// Removes files older than four hours, then the oldest of the rest until 256 remain. Failures are
// ignored, since leftover files merely take up space.
void prune_stomp_dir(const Path& folder) {
  struct Item {
    Path path;
    fs::file_time_type mtime;
  };
  std::vector<Item> items;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    auto m = it->last_write_time(e2);
    if (e2) continue;
    if (now - m > std::chrono::seconds(14400)) {
      fs::remove(it->path(), e2);
      continue;
    }
    items.push_back({it->path(), m});
  }
  if (items.size() <= 256) return;
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.mtime < b.mtime; });
  // With 300 files left, i runs from 0 to 43 and the 44 oldest go.
  for (std::size_t i = 0; i + 256 < items.size(); ++i) {
    std::error_code e2;
    fs::remove(items[i].path, e2);
  }
}

Path stomp_cache_path(const Path& state_dir, std::string_view key) {
  return state_dir / "board-stomp-cache" / (block_bad_cmd_state_files::digest_hex({key}) + ".json");
}

// The agent id is part of the digest, so agents in one worktree keep separate records, while the
// cache path depends on the worktree key alone.
Path stomp_dedup_path(const Path& state_dir, std::string_view agent_id, std::string_view key) {
  return state_dir / "board-stomp-dedup" /
         (block_bad_cmd_state_files::digest_hex({agent_id, key}) + ".txt");
}

// A payload with an agent id describes a subagent: own id "s1", type "Code Review" and agent id
// "1A2B3C4D5E" give "s1/code-review-1a2b3c4d" with parent "s1". Otherwise the id comes from the
// environment, then from the session of the call, and may stay empty.
StompIdentity stomp_identity(const Json& payload, const block_bad_cmd::HookToolCall& call) {
  StompIdentity who;
  std::optional<std::string> own = env_trimmed("DORV_BOARD_ID");
  if (!own) own = env_trimmed("DORV_SESSION_ID");
  auto agent_id = member_string(payload, "agent_id", "agentId");
  if (agent_id && !trim(*agent_id).empty()) {
    std::string aid = trim(*agent_id);
    auto type = member_string(payload, "agent_type", "agentType");
    std::string t = type ? slugify(trim(*type)) : std::string();
    std::string slug_type = t.empty() ? "agent" : t;
    std::string shorty = short_slug(aid);
    who.id = (own ? *own + "/" : std::string()) + slug_type + (shorty.empty() ? "" : "-" + shorty);
    who.parent = own;
    // The suffix is set when the type is blank, because the "agent" in the id is then a
    // placeholder and the board may list the same agent under its real type.
    if ((!type || trim(*type).empty()) && !shorty.empty()) who.agent_suffix = "-" + shorty;
    return who;
  }
  if (own) {
    who.id = *own;
  } else if (call.session_id) {
    who.id = trim(*call.session_id);
  }
  if (auto parent = env_trimmed("DORV_BOARD_PARENT"); parent && *parent != who.id)
    who.parent = parent;
  return who;
}

Path checkout_root(const Path& folder) {
  const Path start = path_norm::canonicalize_lenient(folder);
  for (Path cur = start;; cur = cur.parent_path()) {
    std::error_code ec;
    const Path dot = cur / ".git";
    if (fs::is_directory(dot, ec)) return cur;
    if (fs::is_regular_file(dot, ec)) {
      auto text = common::read_file(dot, 1 << 16);
      std::string t = text ? trim(*text) : std::string();
      if (t.rfind("gitdir:", 0) == 0 && !trim(t.substr(7)).empty()) return cur;
      // A ".git" file that names no gitdir ends the search at the starting folder; folders further
      // up are not tried.
      return start;
    }
    // The parent of a filesystem root is the root itself, so this test is what ends the climb
    // outside git.
    if (cur == cur.parent_path() || cur.empty()) return start;
  }
}

std::optional<std::string> board_stomp_advisory(const Json& payload,
                                                const block_bad_cmd::HookToolCall& call,
                                                const BoardQuery& query) {
  if (std::find(std::begin(kEditTools), std::end(kEditTools), call.tool_name) ==
      std::end(kEditTools))
    return std::nullopt;
  std::optional<Path> state;
  if (auto v = common::env::get_nonempty("DORV_DAEMON_STATE_DIR")) {
    state = Path(*v);
  } else if (auto s = state_paths::state_dir()) {
    state = *s;
  }
  if (!state) return std::nullopt;
  std::error_code ec;
  // Without this file the function returns before it touches the cache or calls the query.
  if (!fs::is_regular_file(*state / "daemon.json", ec)) return std::nullopt;
  const StompIdentity who = stomp_identity(payload, call);
  std::vector<std::string> targets = edited_paths(call);
  if (targets.empty()) targets.push_back(call.cwd);
  const std::uint64_t now = common::unix_ms_now();
  std::vector<std::string> handled, lines;
  for (const auto& t : targets) {
    Path p(t);
    if (!p.is_absolute()) p = Path(call.cwd) / p;
    // A file about to be created does not exist yet, so its parent folder is used; a target that
    // is a folder stands for itself.
    Path dir = fs::is_directory(p, ec) || p.parent_path().empty() ? p : p.parent_path();
    const Path root = checkout_root(dir);
    const std::string key = path_norm::path_match_key(root);
    // Several files in one checkout share a key and produce a single line.
    if (key.empty() || std::find(handled.begin(), handled.end(), key) != handled.end()) continue;
    handled.push_back(key);
    std::vector<CachedPeer> peers;
    const Path cache = stomp_cache_path(*state, key);
    if (auto cached = read_cache(cache, now)) {
      peers = std::move(*cached);
    } else {
      std::optional<Json> reply = query ? query(*state, root) : std::nullopt;
      // A failed query is not cached, so the next edit asks again. A reply without an agents array
      // is cached as an empty list.
      if (!reply) continue;
      if (reply->is_object()) {
        auto agents = reply->find("agents");
        if (agents != reply->end() && agents->is_array())
          for (const auto& a : *agents)
            if (auto peer = peer_from_agent_json(a)) peers.push_back(std::move(*peer));
      }
      Json entry;
      entry["fetched_at_ms"] = now;
      entry["agents"] = Json::array();
      // The list is stored before the caller is filtered out, because other agents read the same
      // cache file and need to see this one.
      for (const auto& peer : peers)
        entry["agents"].push_back(
            Json{{"id", peer.id}, {"working_on", peer.working_on}, {"state", peer.state}});
      (void)state_paths::write_file_atomic(cache, entry.dump());
      prune_stomp_dir(cache.parent_path());
    }
    std::vector<CachedPeer> others;
    for (const auto& peer : peers)
      if (is_other_active_peer(who, peer)) others.push_back(peer);
    std::stable_sort(others.begin(), others.end(),
                     [](const CachedPeer& a, const CachedPeer& b) { return a.id < b.id; });
    others = dedup_peers_by_id(std::move(others));
    if (others.empty()) {
      // Forgetting the announced set lets the same peers be announced again if they return.
      if (!who.id.empty()) fs::remove(stomp_dedup_path(*state, who.id, key), ec);
      continue;
    }
    if (!who.id.empty()) {
      std::string ids;
      // Just the ids are recorded, so a peer that changes what it is working on does not trigger a
      // new advisory.
      for (const auto& o : others) ids += (ids.empty() ? "" : "\n") + o.id;
      const Path dedup = stomp_dedup_path(*state, who.id, key);
      auto seen = common::read_file(dedup, 1 << 20);
      if (seen && *seen == ids) continue;
      (void)state_paths::write_file_atomic(dedup, ids);
      prune_stomp_dir(dedup.parent_path());
    }
    std::string desc;
    for (const auto& o : others) {
      if (!desc.empty()) desc += ", ";
      // Two peers come out as "`a1` (parser), `b2`", the second having no task text.
      desc += o.working_on.empty() ? "`" + o.id + "`" : "`" + o.id + "` (" + o.working_on + ")";
    }
    lines.push_back("[dorv board] advisory: active agent(s) already occupy worktree `" +
                    path_norm::display_path_slashes(root) + "`: " + desc +
                    ". Coordinate via `board_post` or use another worktree before editing.");
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

}  // namespace dorv::block_bad_cmd_stomp
