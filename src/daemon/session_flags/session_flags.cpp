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
constexpr strict_json::Fields kGet{"struct variant SessionFlagRequest::Get", get_fields};
constexpr strict_json::Fields kSet{"struct variant SessionFlagRequest::Set", set_fields};
constexpr strict_json::Fields kLoopPlanMode{"struct variant SessionFlagRequest::LoopPlanMode",
                                            loop_plan_mode_fields};

// A request line: the op tag, then the variant's members.
template <class F, class T>
std::string request_line(std::string_view op, const F& fields, const T& request) {
  strict_json::Writer w;
  w.begin_object();
  w.field("session_flag_op", op);
  fields.write_members(w, request);
  w.end_object();
  return w.take();
}
}  // namespace

std::optional<SessionFlagRequest> parse_session_flag_request(std::string_view line) {
  static constexpr std::string_view ops[] = {"get", "set", "loop_plan_mode"};
  Reader r(line);
  if (r.peek() != strict_json::Kind::object) return std::nullopt;
  SessionFlagRequest out;
  auto s = r.read_tagged(
      "session_flag_op", ops, "internally tagged enum SessionFlagRequest",
      [&](Reader& m, std::size_t op) -> Status {
        auto take = [&](const auto& fields, auto request) -> Status {
          auto st = fields.read(m, request);
          if (st) out = std::move(request);
          return st;
        };
        if (op == 0) return take(kGet, req::Get{});
        if (op == 1) return take(kSet, req::Set{});
        return take(kLoopPlanMode, req::LoopPlanMode{});
      });
  if (!s || !r.finish()) return std::nullopt;
  return out;
}

std::optional<std::string> handle_session_flag_request(SessionFlags& flags,
                                                       const SessionFlagRequest& request) {
  strict_json::Writer w;
  w.begin_object();
  if (const auto* g = std::get_if<req::Get>(&request)) {
    nlohmann::ordered_json value;  // null
    {
      std::lock_guard lock(flags.mu);
      if (auto s = flags.table.find(g->session_id); s != flags.table.end())
        if (auto k = s->second.find(g->key); k != s->second.end()) value = k->second;
    }
    w.field("session_flag_op", "get");
    w.field("value", value);
  } else if (const auto* s = std::get_if<req::Set>(&request)) {
    {
      std::lock_guard lock(flags.mu);
      flags.table[s->session_id][s->key] = s->value;
    }
    w.field("session_flag_op", "set");
  } else {
    const auto& m = std::get<req::LoopPlanMode>(request);
    // The remove, the transition and the store happen under one holding of the lock, so two
    // events of one session apply one after the other.
    const auto event = loop_plan_mode::event_from_json(m.event);
    std::lock_guard lock(flags.mu);
    auto& session = flags.table[m.session_id];
    std::optional<nlohmann::ordered_json> current;
    if (auto it = session.find("loop_plan_mode"); it != session.end()) {
      current = std::move(it->second);
      session.erase(it);
    }
    if (event) {
      if (auto next = loop_plan_mode::apply_event(current, *event))
        session["loop_plan_mode"] = std::move(*next);
    } else if (current) {
      // An event this build cannot read changes nothing.
      session["loop_plan_mode"] = std::move(*current);
    }
    w.field("session_flag_op", "set");
  }
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

namespace {

// A hook answers within its time budget: a daemon that does not reply soon counts as absent.
constexpr client::Millis kFlagDeadline{1500};

common::Result<nlohmann::ordered_json> flag_round_trip(const std::filesystem::path& state,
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
  auto reply = client::read_line(sock->native_handle(), client::LineLimits{1 << 20, kFlagDeadline});
  if (!reply) return common::fail(reply.error().message());
  auto doc = nlohmann::ordered_json::parse(*reply, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return common::fail("unexpected session flag reply");
  return doc;
}

}  // namespace

common::Result<std::optional<nlohmann::ordered_json>> get_session_flag(
    const std::filesystem::path& state, const std::string& session_id, const std::string& key) {
  auto reply = flag_round_trip(state, request_line("get", kGet, req::Get{session_id, key}));
  if (!reply) return std::unexpected(reply.error());
  auto op = reply->find("session_flag_op");
  auto value = reply->find("value");
  if (op == reply->end() || *op != "get" || value == reply->end())
    return common::fail("unexpected session flag reply");
  if (value->is_null()) return std::optional<nlohmann::ordered_json>{};
  return std::optional<nlohmann::ordered_json>{*value};
}

common::Result<void> set_session_flag(const std::filesystem::path& state,
                                      const std::string& session_id, const std::string& key,
                                      const nlohmann::ordered_json& value) {
  auto reply = flag_round_trip(state, request_line("set", kSet, req::Set{session_id, key, value}));
  if (!reply) return std::unexpected(reply.error());
  auto op = reply->find("session_flag_op");
  if (op == reply->end() || *op != "set") {
    auto err = reply->find("error");
    return common::fail(err != reply->end() && err->is_string()
                            ? err->get<std::string>()
                            : std::string("unexpected session flag reply"));
  }
  return {};
}

common::Result<void> send_loop_plan_mode_event(const std::filesystem::path& state,
                                               const std::string& session_id,
                                               const nlohmann::ordered_json& event) {
  auto reply = flag_round_trip(
      state, request_line("loop_plan_mode", kLoopPlanMode, req::LoopPlanMode{session_id, event}));
  if (!reply) return std::unexpected(reply.error());
  auto op = reply->find("session_flag_op");
  if (op == reply->end() || *op != "set") return common::fail("unexpected session flag reply");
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
