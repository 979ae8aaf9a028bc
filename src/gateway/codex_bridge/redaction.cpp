#include "gateway/codex_bridge/redaction.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

namespace dorv::codex_bridge {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUnavailable = "secret redaction state unavailable";

bool broken(RedactionSession& session) {
  std::lock_guard lock(session.lock);
  return session.broken;
}

// An operation that failed inside the session leaves its state unknown: later ones refuse.
void mark_broken(RedactionSession& session) {
  std::lock_guard lock(session.lock);
  session.broken = true;
}

template <class Walk>
common::Result<std::string, RedactionFailure> transform(std::string_view body,
                                                        RedactionSession& session, Walk walk,
                                                        std::string_view invalid) {
  if (broken(session)) return std::unexpected(RedactionFailure{std::string(kUnavailable)});
  auto doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(RedactionFailure{std::string(invalid)});
  common::Result<bool, launch_redaction::RedactionError> changed = false;
  try {
    changed = walk(doc, session);
  } catch (const std::exception&) {
    mark_broken(session);
    return std::unexpected(RedactionFailure{std::string(kUnavailable)});
  }
  if (!changed) {
    if (changed.error().text == kUnavailable)
      return std::unexpected(RedactionFailure{std::string(kUnavailable)});
    return std::unexpected(RedactionFailure{std::string(invalid)});
  }
  if (!*changed) return std::string(body);
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<RedactionSession> new_redaction_session(const std::vector<std::string>& keys) {
  auto session = std::make_shared<RedactionSession>();
  for (const auto& k : keys) {
    if (k.empty()) continue;
    if (std::find(session->credentials.begin(), session->credentials.end(), k) ==
        session->credentials.end())
      session->credentials.push_back(k);
  }
  return session;
}

bool remember_credential(RedactionSession& session, std::string_view authorization) {
  std::string_view token = authorization;
  if (token.size() > 6 && token.starts_with("Bearer ")) token.remove_prefix(7);
  if (token.empty()) return false;
  std::lock_guard lock(session.lock);
  if (std::find(session.credentials.begin(), session.credentials.end(), token) !=
      session.credentials.end())
    return false;
  session.credentials.emplace_back(token);
  return true;
}

common::Result<std::string, RedactionFailure> redact_request_body(std::string body,
                                                                  RedactionSession* session) {
  if (!session) return body;
  return transform(body, *session, launch_redaction::redact_json_value,
                   "invalid request for secret redaction");
}

common::Result<std::string, RedactionFailure> restore_response_body(std::string_view body,
                                                                    RedactionSession& session) {
  return transform(body, session, launch_redaction::restore_json_value,
                   "invalid response for secret restoration");
}

BodyReader restoring_body_reader(std::string pre_read, BodyReader read, RedactionSession& session) {
  struct State {
    std::string pre_read;
    std::size_t pre_pos = 0;
    BodyReader read;
    std::optional<RelayReadError> source_error;
    std::unique_ptr<launch_redaction::stream::RestoringSseReader> reader;
  };
  auto st = std::make_shared<State>();
  st->pre_read = std::move(pre_read);
  st->read = std::move(read);
  State* raw = st.get();
  st->reader = std::make_unique<launch_redaction::stream::RestoringSseReader>(
      [raw](char* buf, std::size_t size) -> common::Result<std::size_t> {
        if (raw->pre_pos < raw->pre_read.size()) {
          const std::size_t n = std::min(size, raw->pre_read.size() - raw->pre_pos);
          std::copy_n(raw->pre_read.data() + raw->pre_pos, n, buf);
          raw->pre_pos += n;
          return n;
        }
        auto n = raw->read(std::span<char>(buf, size));
        if (!n) {
          raw->source_error = n.error();
          return common::fail(n.error().text);
        }
        return *n;
      },
      session);
  return [st](std::span<char> buf) -> common::Result<std::size_t, RelayReadError> {
    auto n = st->reader->restoring_read(buf.data(), buf.size());
    if (n) return *n;
    if (st->source_error) return std::unexpected(*st->source_error);
    return std::unexpected(RelayReadError{n.error().text, false});
  };
}

}  // namespace dorv::codex_bridge
