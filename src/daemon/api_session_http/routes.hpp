#pragma once
// The API-session routes under /v1/sessions: path and method dispatch, the events query, the
// idempotency check of turn requests and the mapping of every outcome to a status and a body.
// The sessions themselves live behind Backend, the API-session service.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include "daemon/http/router.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::daemon::api_session_http {

struct StoreError {
  enum class Kind {
    NotFound,
    Corrupt,
    Contract,
    Invalid,
    IdempotencyConflict,
    Storage,
    Unavailable
  };
  Kind kind = Kind::Storage;
  std::string text;
  std::string message() const { return text; }
};

struct TurnError {
  enum class Kind {
    NotFound,
    Terminated,
    ResumeUnavailable,
    IdempotencyConflict,
    KillTimeout,
    Launch,
    Unavailable
  };
  Kind kind = Kind::Launch;
  std::string text;
  std::string message() const { return text; }
};

struct IdempotencyEntry {
  std::string key, turn_id, request_fingerprint;
};

struct SessionEvent {
  std::uint64_t cursor = 0;
  strict_json::OptionalJson json;  // written as stored
};

// What the routes read of one stored session; `view` is the whole record as the Session view.
struct SessionSnapshot {
  strict_json::OptionalJson view;
  std::vector<IdempotencyEntry> idempotency;
  std::vector<SessionEvent> events;  // in cursor order
  std::uint64_t next_event_cursor = 1;
};

struct CreateInput {
  std::string backend;  // claude, codex or antigravity
  std::string cwd;
  std::optional<std::string> name, model, origin, board_parent;
  std::optional<bool> safe;
};

struct StartTurn {
  std::string session_id, message;
  std::optional<std::string> key;
  std::string fingerprint;
  bool interrupt_running = false;
};
struct Started {
  std::string turn_id;
  std::uint64_t generation = 0;
};
struct Replayed {
  std::string turn_id;
};
struct Busy {};
struct NotAccepting {};
using StartOutcome = std::variant<Started, Replayed, Busy, NotAccepting, TurnError>;

struct Interrupted {
  bool forced = false;
};
struct NotRunning {};
using InterruptOutcome = std::variant<Interrupted, NotRunning>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual common::Result<std::vector<SessionSnapshot>, StoreError> list() = 0;
  virtual common::Result<SessionSnapshot, StoreError> create(const CreateInput& in) = 0;
  virtual common::Result<SessionSnapshot, StoreError> load(const std::string& id) = 0;
  virtual common::Result<void, TurnError> terminate(const std::string& id) = 0;
  virtual common::Result<InterruptOutcome, StoreError> interrupt(const std::string& id) = 0;
  virtual StartOutcome start_turn(const StartTurn& t) = 0;
};

// The service of a build without the API-session subsystem: every call says so.
std::shared_ptr<Backend> unavailable_backend();

// "v1:" + "true"/"false" + ":" + message.
std::string request_fingerprint(bool interrupt_running, std::string_view message);

struct EventsQuery {
  std::uint64_t after = 0;
  std::uint64_t limit = 128;
};
// The events query; an error is the message of the 400 invalid_cursor reply.
common::Result<EventsQuery> parse_events_query(const std::optional<std::string>& query);

// Only Unicode white space (or nothing).
bool is_blank(std::string_view text);
// Non-blank and at most 65536 bytes.
bool turn_message_ok(std::string_view message);

// Serves every /v1/ request the router has left over.
void serve(Backend& backend, http::Request req, const http::RequestLine& line);

void register_routes(http::Router& router, std::shared_ptr<Backend> backend);
inline void register_routes(http::Router& router, const std::filesystem::path&) {
  register_routes(router, unavailable_backend());
}

}  // namespace dorv::daemon::api_session_http
