#include "daemon/session_flags/session_flags.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "daemon/client/net.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "runner/loop_plan_mode/plan_mode.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::session_flags {

using strict_json::Reader;
using strict_json::Status;

namespace {
constexpr auto get_fields = [](auto& v, auto& o) {
  v("session_id", o.session_id);
  v("key", o.key);
};
constexpr auto set_fields = [](auto& v, auto& o) {
  v("session_id", o.session_id);
  v("key", o.key);
  v("value", o.value);
};
constexpr auto loop_plan_mode_fields = [](auto& v, auto& o) {
  v("session_id", o.session_id);
  v("event", o.event);
};
constexpr std::string_view kOps[] = {"get", "set", "loop_plan_mode"};
constexpr std::string_view kNames[] = {"Get", "Set", "LoopPlanMode"};
constexpr auto kRequests =
    strict_json::tagged<SessionFlagRequest>("session_flag_op", "SessionFlagRequest", kOps, kNames,
                                            get_fields, set_fields, loop_plan_mode_fields);

// A request line: the op tag, then the variant's members.
std::string request_line(const SessionFlagRequest& request) {
  strict_json::Writer w;
  (void)kRequests.write(w, request);
  return w.take();
}

// The daemon's replies: a get's value (null when the flag is not set), a done set (also the
// answer to a plan mode event), or a refusal with its reason.
namespace reply {
struct Get {
  strict_json::OptionalJson value;
};
struct Set {};
struct Refused {
  std::string error;
};
}  // namespace reply
using SessionFlagReply = std::variant<reply::Get, reply::Set, reply::Refused>;
constexpr auto get_reply_fields = [](auto& v, auto& o) { v("value", o.value); };
constexpr auto refused_reply_fields = [](auto& v, auto& o) { v("error", o.error); };
constexpr std::string_view kReplyOps[] = {"get", "set", "refused"};
constexpr std::string_view kReplyNames[] = {"Get", "Set", "Refused"};
constexpr auto kReplies = strict_json::tagged<SessionFlagReply>(
    "session_flag_op", "SessionFlagReply", kReplyOps, kReplyNames, get_reply_fields,
    strict_json::no_fields, refused_reply_fields);

std::string reply_line(const SessionFlagReply& reply) {
  strict_json::Writer w;
  (void)kReplies.write(w, reply);
  std::string line = w.take();
  line.push_back('\n');
  return line;
}
}  // namespace

std::optional<SessionFlagRequest> parse_session_flag_request(std::string_view line) {
  Reader r(line);
  if (r.peek() != strict_json::Kind::object) return std::nullopt;
  SessionFlagRequest out;
  if (!kRequests.read(r, out) || !r.finish()) return std::nullopt;
  return out;
}

std::optional<std::string> handle_session_flag_request(SessionFlags& flags,
                                                       const SessionFlagRequest& request) {
  if (const auto* g = std::get_if<req::Get>(&request)) {
    reply::Get out;
    {
      std::lock_guard lock(flags.mu);
      if (auto s = flags.table.find(g->session_id); s != flags.table.end())
        if (auto k = s->second.find(g->key); k != s->second.end()) out.value = k->second;
    }
    return reply_line(out);
  }
  if (const auto* s = std::get_if<req::Set>(&request)) {
    std::lock_guard lock(flags.mu);
    flags.table[s->session_id][s->key] = s->value;
    return reply_line(reply::Set{});
  }
  const auto& m = std::get<req::LoopPlanMode>(request);
  // The remove, the transition and the store happen under one holding of the lock, so two
  // events of one session apply one after the other.
  const auto event = loop_plan_mode::event_from_json(m.event ? *m.event : nlohmann::ordered_json());
  std::lock_guard lock(flags.mu);
  auto& session = flags.table[m.session_id];
  std::optional<nlohmann::ordered_json> current;
  if (auto it = session.find("loop_plan_mode"); it != session.end()) {
    current = it->second ? std::move(*it->second) : nlohmann::ordered_json();
    session.erase(it);
  }
  if (event) {
    if (auto next = loop_plan_mode::apply_event(current, *event))
      session["loop_plan_mode"] = std::move(*next);
  } else if (current) {
    // An event this build cannot read changes nothing.
    session["loop_plan_mode"] = std::move(*current);
  }
  return reply_line(reply::Set{});
}

std::string refused_reply_line(std::string_view error) {
  return reply_line(reply::Refused{std::string(error)});
}

namespace {

// A hook answers within its time budget: a daemon that does not reply soon counts as absent.
constexpr client::Millis kFlagDeadline{1500};

common::Result<SessionFlagReply> flag_round_trip(const std::filesystem::path& state,
                                                 const std::string& line) {
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (!info) return common::fail(info.error().message());
  auto sock = client::connect_loopback(info->port, kFlagDeadline);
  if (!sock) return common::fail(sock.error().message());
  if (auto t = client::set_read_timeout(*sock, kFlagDeadline); !t)
    return common::fail(t.error().message());
  if (auto t = client::set_write_timeout(*sock, kFlagDeadline); !t)
    return common::fail(t.error().message());
  if (auto wr = client::write_all(sock->native_handle(), line + "\n"); !wr)
    return common::fail(wr.error().message());
  auto text = client::read_line(sock->native_handle(), client::LineLimits{1 << 20, kFlagDeadline});
  if (!text) return common::fail(text.error().message());
  Reader r(*text);
  SessionFlagReply out;
  if (!kReplies.read(r, out) || !r.finish()) return common::fail("unexpected session flag reply");
  return out;
}

}  // namespace

common::Result<std::optional<nlohmann::ordered_json>> get_session_flag(
    const std::filesystem::path& state, const std::string& session_id, const std::string& key) {
  auto reply = flag_round_trip(state, request_line(req::Get{session_id, key}));
  if (!reply) return std::unexpected(reply.error());
  auto* got = std::get_if<reply::Get>(&*reply);
  if (!got) return common::fail("unexpected session flag reply");
  if (!got->value || got->value->is_null()) return std::optional<nlohmann::ordered_json>{};
  return std::optional<nlohmann::ordered_json>{std::move(*got->value)};
}

namespace {
// A set is done, or refused with the daemon's reason.
common::Result<void> set_done(const SessionFlagReply& reply) {
  if (std::holds_alternative<reply::Set>(reply)) return {};
  if (const auto* refused = std::get_if<reply::Refused>(&reply))
    return common::fail(refused->error);
  return common::fail("unexpected session flag reply");
}
}  // namespace

common::Result<void> set_session_flag(const std::filesystem::path& state,
                                      const std::string& session_id, const std::string& key,
                                      const nlohmann::ordered_json& value) {
  auto reply = flag_round_trip(state, request_line(req::Set{session_id, key, value}));
  if (!reply) return std::unexpected(reply.error());
  return set_done(*reply);
}

common::Result<void> send_loop_plan_mode_event(const std::filesystem::path& state,
                                               const std::string& session_id,
                                               const nlohmann::ordered_json& event) {
  auto reply = flag_round_trip(state, request_line(req::LoopPlanMode{session_id, event}));
  if (!reply) return std::unexpected(reply.error());
  if (!std::holds_alternative<reply::Set>(*reply))
    return common::fail("unexpected session flag reply");
  return {};
}

void forget_session(SessionFlags& flags, const std::string& session_id) {
  std::lock_guard lock(flags.mu);
  flags.table.erase(session_id);
}

std::vector<std::string> session_ids(SessionFlags& flags) {
  std::lock_guard lock(flags.mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : flags.table) out.push_back(k);
  return out;
}

}  // namespace dorv::daemon::session_flags
