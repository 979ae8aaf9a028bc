/*
 * Answers POST requests that add a message to a session's queue, as a delegate that either handles
 * a request or hands it back. A handled request goes from path match to body parsing, size check
 * and message id, then to the injector; its outcome becomes a 202 reply and its error a status
 * chosen by kind. One field table describes the request and another the reply, so a change to
 * either JSON form belongs there. A substitute injector refuses with Unavailable, which the client
 * sees as 503.
 */
#include "daemon/api_session_http/inject_route.hpp"

#include "common/clock.hpp"
#include "daemon/api_session_http/routes.hpp"
#include "daemon/http_response/reply.hpp"
#include "daemon/state_files/state_files.hpp"
#include "strict_json/fields.hpp"

#include <atomic>

namespace dorv::daemon::api_session_http {

namespace hr = http_response;

std::string auto_client_msg_id() {
  static std::atomic<std::uint64_t> made{0};
  // fetch_add returns the value before the addition, so the first id of a process ends in 1. The
  // counter is atomic, so calls on several threads get different numbers even within one
  // millisecond.
  return "auto-" + std::to_string(common::unix_ms_now()) + "-" +
         std::to_string(made.fetch_add(1) + 1);
}

namespace {

constexpr std::string_view kShape =
    "expected message and optional client_msg_id, interrupt, from, ticket, kind (directive|note)";

class UnavailableInjector final : public Injector {
 public:
  common::Result<InjectOutcome, InjectError> enqueue(const std::string&,
                                                     const InjectTurnRequest&) override {
    return std::unexpected(InjectError{InjectError::Kind::Unavailable,
                                       "API sessions are not available in this build"});
  }
};

constexpr std::string_view kKinds[] = {"directive", "note"};

// A kind is one of the words (or its one-member form); null is none.
strict_json::Status read_kind(strict_json::Reader& r, std::optional<std::string>& out) {
  // The null has to be consumed as well as noticed, or the reader would still stand on it when the
  // next field is due.
  if (r.peek() == strict_json::Kind::null) {
    out.reset();
    return r.read_null();
  }
  auto i = r.read_variant(kKinds);
  if (!i) return std::unexpected(std::move(i.error()));
  // read_variant gives an index into kKinds, so the stored text is one of those words and not the
  // client's bytes.
  out = std::string(kKinds[*i]);
  return {};
}
void write_kind(strict_json::Writer& w, std::string_view key,
                const std::optional<std::string>& kind) {
  w.field(key, kind);
}

constexpr auto inject_request_fields = [](auto& v, auto& o) {
  v("message", o.message);
  v("client_msg_id", o.client_msg_id, strict_json::optional);
  // Both an absent and a null interrupt are accepted and mean false.
  v("interrupt", o.interrupt,
    strict_json::FieldOptions{.presence = strict_json::Presence::optional,
                              .null_reads_default = true});
  v("from", o.from, strict_json::optional);
  v("ticket", o.ticket, strict_json::optional);
  v.custom("kind", o.kind, strict_json::optional, read_kind, write_kind);
};
constexpr strict_json::Fields kInjectRequest{"struct InjectTurnRequest", inject_request_fields};

// The reply leaves out a turn and an error it does not have.
constexpr auto inject_outcome_fields = [](auto& v, auto& o) {
  v("accepted", o.accepted);
  v("session_id", o.session_id);
  v("seq", o.seq);
  v("state", o.state);
  v("turn_id", o.turn_id, strict_json::optional_omitted);
  v("error", o.error, strict_json::optional_omitted);
  v("duplicate", o.duplicate);
};
constexpr strict_json::Fields kInjectOutcome{"struct InjectOutcome", inject_outcome_fields};

void inject_error(http::Request req, std::uint16_t status, std::string_view code,
                  std::string_view message) {
  hr::send_response(std::move(req), status, hr::code_message_body(code, message),
                    {"Content-Type", "application/json"});
}

}  // namespace

std::shared_ptr<Injector> unavailable_injector() {
  return std::make_shared<UnavailableInjector>();
}

std::optional<std::string_view> inject_path_id(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/sessions/", kSuffix = "/inject";
  // The prefix has 13 characters and the suffix 7, and they can share a slash:
  // "/v1/sessions/inject" has 19 characters and passes both affix tests. Without the length check
  // the subtraction below would wrap around.
  if (path.size() <= 19 || !path.starts_with(kPrefix) || !path.ends_with(kSuffix))
    return std::nullopt;
  auto id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  // At 20 characters the id is empty, and a slash inside it would mean a deeper path; neither is
  // an inject path.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return id;
}

common::Result<InjectTurnRequest> parse_inject_request(std::string_view body) {
  InjectTurnRequest out;
  strict_json::Reader r(body);
  auto s = kInjectRequest.read(r, out);
  // finish is called only after a successful read, so an earlier error is the one reported.
  if (s) s = r.finish();
  if (!s) return common::fail(s.error().message());
  return out;
}

http::Delegate inject_delegate(std::shared_ptr<Injector> injector) {
  return [injector](http::Request req,
                    const http::RequestLine& line) -> std::optional<http::Request> {
    auto id = inject_path_id(line.path);
    // Returning the request leaves it unanswered for the router; std::nullopt below means a reply
    // has been sent.
    if (!id || line.method != "POST") return req;
    std::string session(*id);
    auto body = hr::read_body(req, hr::kMessageBodyLimit);
    std::optional<InjectTurnRequest> in;
    // An unreadable body and a malformed one get the same 400 text; the parser's own message is
    // dropped.
    if (body)
      if (auto p = parse_inject_request(*body)) in = std::move(*p);
    if (!in) {
      inject_error(std::move(req), 400, "invalid_request", kShape);
      return std::nullopt;
    }
    // Counts bytes, not characters: 65536 pass and 65537 are refused.
    if (in->message.size() > 65536) {
      inject_error(std::move(req), 400, "invalid_request", "message is larger than 64 KiB");
      return std::nullopt;
    }
    // A blank id is replaced like a missing one. Otherwise unrelated messages sent with blank ids
    // would share one id and could be taken for repeats or conflicts.
    if (!in->client_msg_id || is_blank(*in->client_msg_id))
      in->client_msg_id = auto_client_msg_id();
    auto out = injector->enqueue(session, *in);
    if (!out) {
      using K = InjectError::Kind;
      const auto& e = out.error();
      // Kinds with a fixed meaning get a fixed text; Invalid, Internal and Unavailable pass the
      // injector's text to the client. A new kind needs a case here, or the request ends without a
      // reply.
      switch (e.kind) {
        case K::NotFound:
          inject_error(std::move(req), 404, "not_found",
                       "no daemon API session has this id; interactive PTY sessions and "
                       "foreground `dorv -p` runs cannot take injections");
          break;
        case K::Sealed:
          inject_error(std::move(req), 409, "session_sealed",
                       "session is terminated; injection rejected");
          break;
        case K::HarnessNotSupported:
          inject_error(std::move(req), 422, "harness_not_supported",
                       "harness '" + e.text +
                           "' cannot take injected turns; supported: claude, codex, antigravity");
          break;
        case K::Conflict:
          inject_error(std::move(req), 409, "injection_conflict",
                       "client_msg_id was reused with a different message or kind");
          break;
        case K::Invalid:
          inject_error(std::move(req), 400, "invalid_request", e.text);
          break;
        case K::Internal:
          inject_error(std::move(req), 500, "internal_error", e.text);
          break;
        case K::Unavailable:
          inject_error(std::move(req), 503, "not_available", e.text);
          break;
      }
      return std::nullopt;
    }
    strict_json::Writer w;
    kInjectOutcome.write(w, *out);
    const std::string text = w.take();
    // An accepted repeat also answers 202; the client tells it apart by the "duplicate" field.
    hr::send_response(std::move(req), 202, text, {"Content-Type", "application/json"});
    return std::nullopt;
  };
}

}  // namespace dorv::daemon::api_session_http
