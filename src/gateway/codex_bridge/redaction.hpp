#pragma once
// Secret redaction of the gateway's forwarded requests and restoration of their answers: the
// unified gateway keeps one redaction session over its upstream keys, shared by every request;
// each operation holds the session's lock for one body (or one frame) only. The Codex discovery
// bridge has no session, and its requests pass unchanged.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "gateway/codex_bridge/stream.hpp"
#include "sessions/launch_redaction/session.hpp"

namespace dorv::codex_bridge {

using RedactionSession = launch_redaction::RedactionSession;

// "secret redaction state unavailable", "invalid request for secret redaction" or "invalid
// response for secret restoration".
struct RedactionFailure {
  std::string text;
  std::string message() const { return text; }
};

// A session whose credential strings (always redacted) are `keys`; empty keys are left out.
std::shared_ptr<RedactionSession> new_redaction_session(const std::vector<std::string>& keys);

// Adds the upstream access token of an `Authorization` value (without its "Bearer ") to the
// session's always-redacted strings; true when it was not listed yet.
bool remember_credential(RedactionSession& session, std::string_view authorization);

// The body with its secrets replaced, or as given without a session or when nothing was replaced.
common::Result<std::string, RedactionFailure> redact_request_body(std::string body,
                                                                  RedactionSession* session);
// The answer with the session's secrets put back: always an owned copy, byte for byte the input
// when it held no placeholder.
common::Result<std::string, RedactionFailure> restore_response_body(std::string_view body,
                                                                    RedactionSession& session);

// An upstream event stream (the bytes already read first, then `read`) read back with the
// session's secrets restored event by event. A failure of the upstream read keeps its time-out
// mark, so a stalled upstream is still reported as stalled. The session outlives the reader.
BodyReader restoring_body_reader(std::string pre_read, BodyReader read, RedactionSession& session);

}  // namespace dorv::codex_bridge
