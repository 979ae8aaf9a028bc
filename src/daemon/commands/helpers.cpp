#include "daemon/commands/helpers.hpp"

namespace dorv::daemon::commands {

std::string_view session_backend_value(ApiSessionBackend b) {
  static constexpr std::string_view words[] = {"claude", "codex", "antigravity"};
  return words[static_cast<int>(b)];
}

std::string_view session_origin_value(api_session_lifecycle::SessionOrigin o) {
  return api_session_lifecycle::session_origin_name(o);
}

std::string_view session_state_value(ApiSessionState s) {
  static constexpr std::string_view words[] = {"starting", "running", "interrupting",
                                               "idle",     "failed",  "terminated"};
  return words[static_cast<int>(s)];
}

void write_idempotency_record(const IdempotencyRecord& r, strict_json::Writer& w) {
  w.begin_object();
  w.field("key", r.key);
  w.field("turn_id", r.turn_id);
  w.field("request_fingerprint", r.request_fingerprint);
  w.field("created_at_ms", r.created_at_ms);
  w.end_object();
}

}  // namespace dorv::daemon::commands
