#pragma once
// Value writers shared by the session listings and the API-session store: the words of an API
// session's backend, origin and state, and one idempotency record.
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/api_session_lifecycle/api_session_lifecycle.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::commands {

enum class ApiSessionBackend { Claude, Codex, Antigravity };
enum class ApiSessionState { Starting, Running, Interrupting, Idle, Failed, Terminated };

std::string_view session_backend_value(ApiSessionBackend b);
std::string_view session_origin_value(api_session_lifecycle::SessionOrigin o);
std::string_view session_state_value(ApiSessionState s);

struct IdempotencyRecord {
  std::string key;
  std::string turn_id;
  std::string request_fingerprint;
  std::uint64_t created_at_ms = 0;
};
void write_idempotency_record(const IdempotencyRecord& r, strict_json::Writer& w);

}  // namespace dorv::daemon::commands
