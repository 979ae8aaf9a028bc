/*
 * Answers requests about which session occupies which Git checkout, out of one map of presences
 * keyed by connection number and guarded by one mutex. handle_checkout_request first asks its
 * SpeaksFor whether the peer may act for the session a request names, then takes the lock and
 * decides by request kind. A claim is a flag on a stored presence, so a session has to announce
 * itself before it can claim, and end_presence drops presence and claim together. The client side
 * is here too: sending one request line and parsing the `who_all` reply.
 */
#include "daemon/checkout_claims/checkout_claims.hpp"
#include "common/error.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

#include "common/ascii.hpp"
#include "core/peer_uid/peer_uid.hpp"
#include "core/process_scan/scan.hpp"
#include "daemon/client/net.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::checkout_claims {

using strict_json::Reader;
using strict_json::Status;
using strict_json::Writer;

namespace {

Status read_key(Reader& r, CheckoutKey& out) {
  return r.read(out);
}

Status read_occupant(Reader& r, CheckoutOccupant& out) {
  return r.read(out);
}

// The callback runs once per element, so the counter tells them apart: the first is read as the
// checkout, the second as the occupant.
Status read_presence(Reader& r, CheckoutPresence& out) {
  std::size_t at = 0;
  return r.read_tuple(2, "a checkout and its occupant", [&](Reader& t) -> Status {
    return at++ == 0 ? read_key(t, out.first) : read_occupant(t, out.second);
  });
}
void write_presence(Writer& w, const CheckoutPresence& p) {
  w.begin_array();
  w.value(p.first);
  w.value(p.second);
  w.end_array();
}

// The `who_all` reply: its word, then every presence as a pair.
struct WhoAllWord {};
struct WhoAllReply {
  WhoAllWord checkout_op;
  std::vector<CheckoutPresence> occupants;
};
// Any other word is another reply.
Status read_who_all_word(Reader& r, WhoAllWord&) {
  std::string op;
  if (auto st = r.read(op); !st) return st;
  if (op != "who_all") return std::unexpected(r.custom("unexpected reply `" + op + "`"));
  return {};
}
void write_who_all_word(Writer& w, std::string_view key, WhoAllWord) {
  w.field(key, "who_all");
}
// An element that fails to read is not appended; its error goes back to read_array.
Status read_presences(Reader& r, std::vector<CheckoutPresence>& out) {
  out.clear();
  return r.read_array([&](Reader& e) -> Status {
    CheckoutPresence p;
    auto st = read_presence(e, p);
    if (st) out.push_back(std::move(p));
    return st;
  });
}
void write_presences(Writer& w, std::string_view key, const std::vector<CheckoutPresence>& all) {
  w.key(key);
  w.begin_array();
  for (const auto& p : all) write_presence(w, p);
  w.end_array();
}
// One field list serves both directions: parse_who_all_reply reads with it and the `who_all`
// branch writes with it, so the member names cannot drift apart.
constexpr auto who_all_reply_fields = [](auto& v, auto& o) {
  v.custom("checkout_op", o.checkout_op, strict_json::required, read_who_all_word,
           write_who_all_word);
  v.custom("occupants", o.occupants, strict_json::required, read_presences, write_presences);
};
constexpr strict_json::Fields kWhoAllReply{
    "struct WhoAllReply", who_all_reply_fields, {.allow_array = false}};

// Works on the text alone: symlinks are not resolved and ".." stays an ordinary component.
// "C:\Work\.\repo/" gives "c:", "Work", "repo"; "/srv//repo" gives "/", "srv", "repo".
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p.native()) {
    if (c == '/' || c == '\\') {
      if (!cur.empty() && cur != ".") out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty() && cur != ".") out.push_back(cur);
  // Splitting loses the leading separator, so it is put back as a component of its own; without it
  // "/a" and "a" would compare equal.
  bool rooted = !p.native().empty() && (p.native()[0] == '/' || p.native()[0] == '\\');
  if (rooted) out.insert(out.begin(), "/");
  if (!out.empty() && out[0].size() == 2 && out[0][1] == ':') out[0] = common::ascii::lower(out[0]);
  return out;
}

// The map is ordered by connection number; sorting by session id makes a reply independent of who
// connected first.
void sort_occupants(std::vector<CheckoutOccupant>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
}

// The body writes only members, as the object is opened and closed here. The line feed ends the
// reply for a client that reads one line.
std::string reply(const std::function<void(Writer&)>& body) {
  Writer w;
  w.begin_object();
  body(w);
  w.end_object();
  std::string s = w.take();
  s.push_back('\n');
  return s;
}

std::string not_the_session(std::string_view session_id) {
  return "the request does not come from session " + std::string(session_id) +
         " or a process it started";
}

}  // namespace

// "dorv-412-9000" names pid 412 started at second 9000. Another prefix, a missing second dash, an
// empty or overflowing number, or pid 0 speaks for nobody.
bool lineage_speaks_for(const std::vector<ProcessIdentity>& lineage, std::string_view session_id) {
  constexpr std::string_view kPrefix = "dorv-";
  if (!session_id.starts_with(kPrefix)) return false;
  const std::string_view rest = session_id.substr(kPrefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  const auto a = std::from_chars(rest.data(), rest.data() + dash, pid);
  const auto b = std::from_chars(rest.data() + dash + 1, rest.data() + rest.size(), start);
  // from_chars stops at the first non-digit without an error, so the end pointers are compared
  // too; otherwise "dorv-412x-9000" would pass as pid 412.
  if (a.ec != std::errc() || a.ptr != rest.data() + dash || b.ec != std::errc() ||
      b.ptr != rest.data() + rest.size() || pid == 0)
    return false;
  // The start second tells the named process from a later one that was given the same pid.
  return std::ranges::any_of(lineage, [&](const ProcessIdentity& p) {
    return p.pid == pid && (start == 0 || p.start_secs == 0 || p.start_secs == start);
  });
}

// The lineage sits behind a shared pointer, so copies of the returned function share one lookup.
// `fd` must stay open until the first call, which does that lookup. A failed lookup is kept as an
// empty lineage, and every later question is then answered false.
SpeaksFor peer_speaks_for(int fd) {
  auto lineage = std::make_shared<std::optional<std::vector<ProcessIdentity>>>();
  return [fd, lineage](std::string_view session_id) {
    if (!*lineage) {
      std::vector<ProcessIdentity> found;
      if (auto peer = peer_uid::peer_socket(fd)) {
        const auto owners = peer_uid::socket_owner_pids(peer->inode);
        if (!owners.empty()) {
          const auto table = process_scan::process_table();
          // One set serves all owners, so an ancestor they share is listed once and the climb
          // stops there.
          std::set<std::uint32_t> seen;
          for (std::uint32_t pid : owners) {
            // Up the parent chain; the set stops a table read mid-change from looping.
            while (pid != 0 && seen.insert(pid).second) {
              auto it = table.find(pid);
              if (it == table.end()) break;
              found.push_back({pid, it->second.start_secs});
              pid = it->second.ppid;
            }
          }
        }
      }
      *lineage = std::move(found);
    }
    return lineage_speaks_for(**lineage, session_id);
  };
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// Both paths must match, so two linked worktrees that share a common Git directory are different
// checkouts.
bool same_checkout(const CheckoutKey& a, const CheckoutKey& b) {
  return same_path(a.worktree, b.worktree) && same_path(a.common_git_dir, b.common_git_dir);
}

common::Result<std::vector<CheckoutPresence>, strict_json::Error> parse_who_all_reply(
    std::string_view line) {
  WhoAllReply reply;
  Reader r(line);
  if (auto s = kWhoAllReply.read(r, reply); !s) return std::unexpected(std::move(s.error()));
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return std::move(reply.occupants);
}

// `present`, `who` and `who_all` copy what they need and unlock before sorting and writing JSON.
// Claim and release keep the lock to the end, since they work through pointers and references into
// the map.
CheckoutAnswer handle_checkout_request(CheckoutClaims& c, const CheckoutRequest& request,
                                       std::uint64_t connection, const SpeaksFor& speaks_for) {
  auto refused = [](const std::string& reason, const std::optional<CheckoutOccupant>& holder) {
    return reply([&](Writer& w) {
      w.field("checkout_op", "refused");
      w.field("reason", reason);
      w.field("holder", holder);
    });
  };
  // The peer is checked before the registry's lock is taken: it reads /proc.
  const std::string* named = nullptr;
  if (const auto* p = std::get_if<req::Present>(&request)) named = &p->occupant.session_id;
  if (const auto* p = std::get_if<req::Claim>(&request)) named = &p->session_id;
  if (const auto* p = std::get_if<req::Release>(&request); p && !p->force) named = &p->session_id;
  // `named` is still null for `who`, `who_all` and a forced release, which therefore skip the
  // check.
  if (named && !speaks_for(*named)) return {refused(not_the_session(*named), std::nullopt)};

  std::unique_lock lock(c.mu);
  if (const auto* p = std::get_if<req::Present>(&request)) {
    // A session announcing the same checkout again keeps its claim. If connection 7 holds it and
    // the session comes back on 9, `holds` becomes true, entry 7 is erased and entry 9 is stored
    // as claimed. This scan must therefore run before the erase.
    bool holds = false;
    std::vector<CheckoutOccupant> others;
    for (const auto& [id, pr] : c.presences) {
      if (!same_checkout(pr.first, p->checkout)) continue;
      if (pr.second.session_id == p->occupant.session_id) {
        holds = holds || pr.second.claimed;
      } else {
        others.push_back(pr.second);
      }
    }
    // Removes the session's entries in every checkout, not just this one, so a session has at most
    // one presence; moving to another checkout gives up the old claim.
    std::erase_if(c.presences, [&](const auto& e) {
      return e.second.second.session_id == p->occupant.session_id;
    });
    CheckoutOccupant occ = p->occupant;
    // Replaces whatever flag the request carried: announcing a presence never creates a claim.
    occ.claimed = holds;
    c.presences[connection] = {p->checkout, occ};
    lock.unlock();
    sort_occupants(others);
    return {reply([&](Writer& w) {
              w.field("checkout_op", "present");
              w.field("others", others);
            }),
            true};
  }
  if (const auto* p = std::get_if<req::Who>(&request)) {
    std::vector<CheckoutOccupant> occ;
    for (const auto& [id, pr] : c.presences)
      if (same_checkout(pr.first, p->checkout) &&
          (!p->exclude_session || pr.second.session_id != *p->exclude_session))
        occ.push_back(pr.second);
    lock.unlock();
    sort_occupants(occ);
    return {reply([&](Writer& w) {
      w.field("checkout_op", "who");
      w.field("occupants", occ);
    })};
  }
  if (std::holds_alternative<req::WhoAll>(request)) {
    std::vector<std::pair<CheckoutKey, CheckoutOccupant>> all;
    for (const auto& [id, pr] : c.presences) all.push_back(pr);
    lock.unlock();
    // Comparing components puts differently spelled paths of one worktree side by side; session
    // ids order the entries within it.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      auto ca = components(a.first.worktree), cb = components(b.first.worktree);
      if (ca != cb) return ca < cb;
      return a.second.session_id < b.second.session_id;
    });
    return {reply([&](Writer& w) {
      kWhoAllReply.write_members(w, WhoAllReply{{}, std::move(all)});
    })};
  }
  if (const auto* p = std::get_if<req::Claim>(&request)) {
    CheckoutOccupant* mine = nullptr;
    const CheckoutOccupant* holder = nullptr;
    // Finding the holder and setting the flag happen under one lock, so two sessions cannot both
    // claim a checkout. A session's own earlier claim is no obstacle, as only others count as
    // holder.
    for (auto& [id, pr] : c.presences) {
      if (!same_checkout(pr.first, p->checkout)) continue;
      if (pr.second.session_id == p->session_id)
        mine = &pr.second;
      else if (pr.second.claimed)
        holder = &pr.second;
    }
    if (!mine) return {refused("session has no live checkout connection", std::nullopt)};
    if (holder) return {refused("checkout is already claimed", *holder)};
    // Until the deadline only a restoring claim gets through, so that after a daemon restart a
    // newcomer does not take a checkout before its former holder is back.
    if (!p->restoring && std::chrono::steady_clock::now() < c.grace_deadline)
      return {refused("daemon restart grace period; retry shortly", std::nullopt)};
    mine->claimed = true;
    return {reply([&](Writer& w) { w.field("checkout_op", "claimed"); })};
  }
  const auto& p = std::get<req::Release>(request);
  bool released = false;
  for (auto& [id, pr] : c.presences) {
    if (!same_checkout(pr.first, p.checkout) || pr.second.session_id != p.session_id) continue;
    // An unforced release reports true once the session's presence is found, claimed or not; a
    // forced one only if there was a claim to drop. The presence itself stays.
    if (!p.force || pr.second.claimed) released = true;
    pr.second.claimed = false;
    break;
  }
  return {reply([&](Writer& w) {
    w.field("checkout_op", "released");
    w.field("released", released);
  })};
}

// Does nothing when the entry is already gone, as when the session has since announced itself on
// another connection.
void end_presence(CheckoutClaims& c, std::uint64_t connection) {
  std::lock_guard lock(c.mu);
  c.presences.erase(connection);
}

// The port comes from the daemon info file in the state directory. `request_json` must hold no
// line feed of its own, because the one added here ends the request.
common::Result<std::string> send_checkout_request(const std::filesystem::path& state,
                                                  std::string_view request_json) {
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (!info) return common::fail(info.error().message());
  auto sock = client::connect_loopback(info->port, client::Millis(2000));
  if (!sock) return common::fail(sock.error().message());
  std::string line(request_json);
  line.push_back('\n');
  if (auto w = client::write_all(*sock, line); !w) return common::fail(w.error().message());
  auto reply = client::read_line(sock->native_handle(), {16 << 20, client::Millis(5000)});
  if (!reply) return common::fail(reply.error().message());
  return *reply;
}

}  // namespace dorv::daemon::checkout_claims
