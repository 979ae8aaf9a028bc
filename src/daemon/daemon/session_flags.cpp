#include "daemon/daemon/session_flags.hpp"

#include <cstdio>

#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::session_flags {

using strict_json::Field;
using strict_json::Reader;
using strict_json::Status;

std::optional<SessionFlagRequest> parse_session_flag_request(std::string_view line) {
  static constexpr std::string_view ops[] = {"get", "set", "loop_plan_mode"};
  Reader r(line);
  if (r.peek() != strict_json::Kind::object) return std::nullopt;
  SessionFlagRequest out;
  auto s = r.read_tagged(
      "session_flag_op", ops, "internally tagged enum SessionFlagRequest",
      [&](Reader& m, std::size_t op) -> Status {
        if (op == 0) {
          static constexpr Field f[] = {{"session_id"}, {"key"}};
          req::Get g;
          auto st = m.read_record(
              {"struct variant SessionFlagRequest::Get", f},
              [&](Reader& v, std::size_t i) { return v.read(i == 0 ? g.session_id : g.key); });
          if (st) out = std::move(g);
          return st;
        }
        if (op == 1) {
          static constexpr Field f[] = {{"session_id"}, {"key"}, {"value"}};
          req::Set g;
          auto st = m.read_record({"struct variant SessionFlagRequest::Set", f},
                                  [&](Reader& v, std::size_t i) -> Status {
                                    if (i == 2) return v.read(g.value);
                                    return v.read(i == 0 ? g.session_id : g.key);
                                  });
          if (st) out = std::move(g);
          return st;
        }
        static constexpr Field f[] = {{"session_id"}, {"event"}};
        req::LoopPlanMode g;
        auto st = m.read_record({"struct variant SessionFlagRequest::LoopPlanMode", f},
                                [&](Reader& v, std::size_t i) -> Status {
                                  return i == 0 ? v.read(g.session_id) : v.read(g.event);
                                });
        if (st) out = std::move(g);
        return st;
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
    // The loop-plan transitions belong to the runner, which this build does not have.
    std::fprintf(stderr, "[dorv] loop plan mode is not available in this build\n");
    return std::nullopt;
  }
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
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
