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

using strict_json::Field;
using strict_json::Presence;
using strict_json::Reader;
using strict_json::Record;
using strict_json::Status;
using strict_json::Writer;

namespace {

Status read_path(Reader& r, std::filesystem::path& out) {
  std::string s;
  if (auto st = r.read(s); !st) return st;
  out = std::move(s);
  return {};
}
void write_path(Writer& w, std::string_view key, const std::filesystem::path& p) {
  w.field(key, p.native());
}
constexpr auto key_fields = [](auto& v, auto& o) {
  v.custom("worktree", o.worktree, strict_json::required, read_path, write_path);
  v.custom("common_git_dir", o.common_git_dir, strict_json::required, read_path, write_path);
};
constexpr strict_json::Fields kKey{"struct CheckoutKey", key_fields};

Status read_key(Reader& r, CheckoutKey& out) {
  return kKey.read(r, out);
}

Status read_occupant(Reader& r, CheckoutOccupant& out) {
  return r.read(out);
}

constexpr std::string_view kOps[] = {"present", "who", "who_all", "claim", "release"};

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
  bool rooted = !p.native().empty() && (p.native()[0] == '/' || p.native()[0] == '\\');
  if (rooted) out.insert(out.begin(), "/");
  if (!out.empty() && out[0].size() == 2 && out[0][1] == ':') out[0] = common::ascii::lower(out[0]);
  return out;
}

void write_key(Writer& w, const CheckoutKey& k) {
  kKey.write(w, k);
}

void sort_occupants(std::vector<CheckoutOccupant>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
}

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
  if (a.ec != std::errc() || a.ptr != rest.data() + dash || b.ec != std::errc() ||
      b.ptr != rest.data() + rest.size() || pid == 0)
    return false;
  return std::ranges::any_of(lineage, [&](const ProcessIdentity& p) {
    return p.pid == pid && (start == 0 || p.start_secs == 0 || p.start_secs == start);
  });
}

SpeaksFor peer_speaks_for(int fd) {
  auto lineage = std::make_shared<std::optional<std::vector<ProcessIdentity>>>();
  return [fd, lineage](std::string_view session_id) {
    if (!*lineage) {
      std::vector<ProcessIdentity> found;
      if (auto peer = peer_uid::peer_socket(fd)) {
        const auto owners = peer_uid::socket_owner_pids(peer->inode);
        if (!owners.empty()) {
          const auto table = process_scan::process_table();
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

bool same_checkout(const CheckoutKey& a, const CheckoutKey& b) {
  return same_path(a.worktree, b.worktree) && same_path(a.common_git_dir, b.common_git_dir);
}

common::Result<std::vector<CheckoutPresence>, strict_json::Error> parse_who_all_reply(
    std::string_view line) {
  static constexpr Field f[] = {{"checkout_op"}, {"occupants"}};
  static constexpr Record rec{"struct WhoAllReply", f, false, false};
  std::vector<CheckoutPresence> out;
  Reader r(line);
  auto s = r.read_record(rec, [&](Reader& v, std::size_t i) -> Status {
    if (i == 0) {
      std::string op;
      if (auto st = v.read(op); !st) return st;
      if (op != "who_all") return std::unexpected(v.custom("unexpected reply `" + op + "`"));
      return {};
    }
    return v.read_array([&](Reader& e) -> Status {
      CheckoutPresence p;
      std::size_t at = 0;
      auto st = e.read_tuple(2, "a checkout and its occupant", [&](Reader& t) -> Status {
        return at++ == 0 ? read_key(t, p.first) : read_occupant(t, p.second);
      });
      if (st) out.push_back(std::move(p));
      return st;
    });
  });
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

std::optional<CheckoutRequest> parse_checkout_request(std::string_view line) {
  Reader r(line);
  CheckoutRequest out;
  if (r.peek() != strict_json::Kind::object) return std::nullopt;
  auto s = r.read_tagged(
      "checkout_op", kOps, "internally tagged enum CheckoutRequest",
      [&](Reader& m, std::size_t op) -> Status {
        switch (op) {
          case 0: {
            static constexpr Field f[] = {{"checkout"}, {"occupant"}};
            req::Present p;
            auto st = m.read_record(
                {"struct variant CheckoutRequest::Present", f}, [&](Reader& v, std::size_t i) {
                  return i == 0 ? read_key(v, p.checkout) : read_occupant(v, p.occupant);
                });
            if (st) out = std::move(p);
            return st;
          }
          case 1: {
            static constexpr Field f[] = {{"checkout"}, {"exclude_session", Presence::defaulted}};
            req::Who p;
            auto st = m.read_record(
                {"struct variant CheckoutRequest::Who", f}, [&](Reader& v, std::size_t i) {
                  return i == 0 ? read_key(v, p.checkout) : v.read(p.exclude_session);
                });
            if (st) out = std::move(p);
            return st;
          }
          case 2:
            out = req::WhoAll{};
            return {};
          case 3: {
            static constexpr Field f[] = {
                {"checkout"}, {"session_id"}, {"restoring", Presence::defaulted}};
            req::Claim p;
            auto st = m.read_record({"struct variant CheckoutRequest::Claim", f},
                                    [&](Reader& v, std::size_t i) -> Status {
                                      if (i == 0) return read_key(v, p.checkout);
                                      return i == 1 ? v.read(p.session_id) : v.read(p.restoring);
                                    });
            if (st) out = std::move(p);
            return st;
          }
          default: {
            static constexpr Field f[] = {
                {"checkout"}, {"session_id"}, {"force", Presence::defaulted}};
            req::Release p;
            auto st = m.read_record({"struct variant CheckoutRequest::Release", f},
                                    [&](Reader& v, std::size_t i) -> Status {
                                      if (i == 0) return read_key(v, p.checkout);
                                      return i == 1 ? v.read(p.session_id) : v.read(p.force);
                                    });
            if (st) out = std::move(p);
            return st;
          }
        }
      });
  if (!s || !r.finish()) return std::nullopt;
  return out;
}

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
  if (named && !speaks_for(*named)) return {refused(not_the_session(*named), std::nullopt)};

  std::unique_lock lock(c.mu);
  if (const auto* p = std::get_if<req::Present>(&request)) {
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
    std::erase_if(c.presences, [&](const auto& e) {
      return e.second.second.session_id == p->occupant.session_id;
    });
    CheckoutOccupant occ = p->occupant;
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
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      auto ca = components(a.first.worktree), cb = components(b.first.worktree);
      if (ca != cb) return ca < cb;
      return a.second.session_id < b.second.session_id;
    });
    return {reply([&](Writer& w) {
      w.field("checkout_op", "who_all");
      w.key("occupants");
      w.begin_array();
      for (const auto& [k, o] : all) {
        w.begin_array();
        write_key(w, k);
        w.value(o);
        w.end_array();
      }
      w.end_array();
    })};
  }
  if (const auto* p = std::get_if<req::Claim>(&request)) {
    CheckoutOccupant* mine = nullptr;
    const CheckoutOccupant* holder = nullptr;
    for (auto& [id, pr] : c.presences) {
      if (!same_checkout(pr.first, p->checkout)) continue;
      if (pr.second.session_id == p->session_id)
        mine = &pr.second;
      else if (pr.second.claimed)
        holder = &pr.second;
    }
    if (!mine) return {refused("session has no live checkout connection", std::nullopt)};
    if (holder) return {refused("checkout is already claimed", *holder)};
    if (!p->restoring && std::chrono::steady_clock::now() < c.grace_deadline)
      return {refused("daemon restart grace period; retry shortly", std::nullopt)};
    mine->claimed = true;
    return {reply([&](Writer& w) { w.field("checkout_op", "claimed"); })};
  }
  const auto& p = std::get<req::Release>(request);
  bool released = false;
  for (auto& [id, pr] : c.presences) {
    if (!same_checkout(pr.first, p.checkout) || pr.second.session_id != p.session_id) continue;
    if (!p.force || pr.second.claimed) released = true;
    pr.second.claimed = false;
    break;
  }
  return {reply([&](Writer& w) {
    w.field("checkout_op", "released");
    w.field("released", released);
  })};
}

void end_presence(CheckoutClaims& c, std::uint64_t connection) {
  std::lock_guard lock(c.mu);
  c.presences.erase(connection);
}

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
