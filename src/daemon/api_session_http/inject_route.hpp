#pragma once
// POST /v1/sessions/{id}/inject: queues a message for an API session. The route reads and bounds
// the body and fills in a client message id; the queue itself is the API-session service's.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

#include "daemon/http/router.hpp"

namespace dorv::daemon::api_session_http {

struct InjectTurnRequest {
  std::string message;
  std::optional<std::string> client_msg_id;
  bool interrupt = false;
  std::optional<std::string> from, ticket;
  std::optional<std::string> kind;  // "directive" or "note"
};

struct InjectOutcome {
  bool accepted = false;
  std::string session_id;
  std::uint64_t seq = 0;
  std::string state;  // queued, delivering, delivered, failed, superseded
  std::optional<std::string> turn_id, error;
  bool duplicate = false;
};

struct InjectError {
  enum class Kind {
    NotFound,
    Sealed,
    HarnessNotSupported,
    Conflict,
    Invalid,
    Internal,
    Unavailable
  };
  Kind kind = Kind::Internal;
  std::string text;  // the harness for HarnessNotSupported, else the message
  std::string message() const { return text; }
};

class Injector {
 public:
  virtual ~Injector() = default;
  virtual common::Result<InjectOutcome, InjectError> enqueue(const std::string& session_id,
                                                             const InjectTurnRequest& request) = 0;
};

// The queue of a build without the API-session service.
std::shared_ptr<Injector> unavailable_injector();

// The session id of an inject path, or none when the route does not apply to the path.
std::optional<std::string_view> inject_path_id(std::string_view path);

common::Result<InjectTurnRequest> parse_inject_request(std::string_view body);

// The router delegate: answers POST inject paths and gives every other request back.
http::Delegate inject_delegate(std::shared_ptr<Injector> injector);

// "auto-<unix ms>-<n>", n counting the ids this process made: two messages in one millisecond
// never share an id (a shared one would make the second a duplicate of the first).
std::string auto_client_msg_id();

}  // namespace dorv::daemon::api_session_http
