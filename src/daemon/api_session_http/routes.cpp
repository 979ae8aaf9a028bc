/*
 * Maps HTTP requests under /v1/sessions to calls on a Backend and turns the results into JSON
 * replies. serve picks a route by method and path; the route checks its input, calls the backend
 * and answers, with store_error and turn_error translating failures into status and code. Session
 * state stays in the backend, and a route works on the snapshot it loaded, which may be out of
 * date by the time it calls again. The request is moved into the reply, so a route has to return
 * once it has answered.
 */
#include "daemon/api_session_http/routes.hpp"

#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "daemon/api_session_lifecycle/api_session_lifecycle.hpp"
#include "daemon/http_response/reply.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::api_session_http {

namespace hr = http_response;
using json = nlohmann::ordered_json;

namespace {

// Refuses every operation with the Unavailable kind of the matching error type, so the routes need
// no special case: the error helpers turn it into 503 with this text.
class UnavailableBackend final : public Backend {
  static StoreError store() {
    return {StoreError::Kind::Unavailable, "API sessions are not available in this build"};
  }

 public:
  common::Result<std::vector<SessionSnapshot>, StoreError> list() override {
    return std::unexpected(store());
  }
  common::Result<SessionSnapshot, StoreError> create(const CreateInput&) override {
    return std::unexpected(store());
  }
  common::Result<SessionSnapshot, StoreError> load(const std::string&) override {
    return std::unexpected(store());
  }
  common::Result<void, TurnError> terminate(const std::string&) override {
    return std::unexpected(
        TurnError{TurnError::Kind::Unavailable, "API sessions are not available in this build"});
  }
  common::Result<InterruptOutcome, StoreError> interrupt(const std::string&) override {
    return std::unexpected(store());
  }
  StartOutcome start_turn(const StartTurn&) override {
    return TurnError{TurnError::Kind::Unavailable, "API sessions are not available in this build"};
  }
};

void api_error(http::Request req, std::uint16_t status, std::string_view code,
               std::string_view message) {
  // Takes the request over, so the caller must not touch it afterwards.
  hr::respond_json(std::move(req), status, hr::code_message_body(code, message));
}

void store_error(http::Request req, const StoreError& e) {
  using K = StoreError::Kind;
  // Most texts are fixed, so the backend's own wording does not reach the client; only Unavailable
  // passes its text on. A new kind needs a case here, or its request gets no reply.
  switch (e.kind) {
    case K::NotFound:
      return api_error(std::move(req), 404, "not_found", "session not found");
    case K::Corrupt:
      return api_error(std::move(req), 409, "corrupt_session", "session state is unreadable");
    case K::Contract:
    case K::Invalid:
      return api_error(std::move(req), 400, "invalid_request",
                       "request violates the session contract");
    case K::IdempotencyConflict:
      return api_error(std::move(req), 409, "idempotency_conflict",
                       "Idempotency-Key was reused with a different request");
    case K::Storage:
      return api_error(std::move(req), 500, "internal_error", "daemon session storage failed");
    case K::Unavailable:
      return api_error(std::move(req), 503, "not_available", e.text);
  }
}

void turn_error(http::Request req, const TurnError& e) {
  using K = TurnError::Kind;
  switch (e.kind) {
    case K::NotFound:
      return api_error(std::move(req), 404, "not_found", "session not found");
    case K::Terminated:
      return api_error(std::move(req), 409, "session_terminated", "session has been terminated");
    case K::ResumeUnavailable:
      return api_error(std::move(req), 409, "resume_unavailable",
                       "a provider session identity has not been captured");
    case K::IdempotencyConflict:
      return api_error(std::move(req), 409, "idempotency_conflict",
                       "Idempotency-Key was reused with a different request");
    case K::KillTimeout:
      // The session is already sealed in this case; only the confirmation that its process has
      // ended is missing.
      return api_error(std::move(req), 409, "terminal_kill_timeout",
                       "terminal kill was sealed but process exit confirmation timed out");
    case K::Launch:
      return api_error(std::move(req), 422, "launch_rejected",
                       "stored settings cannot produce a headless plan");
    case K::Unavailable:
      return api_error(std::move(req), 503, "not_available", e.text);
  }
}

std::string dump_or(const json& j, std::string_view fallback) {
  try {
    // dump throws on a string that is not valid UTF-8. The fallback then stands for the whole
    // document, so it should have the same outer form, "[]" for a list and "{}" for an object.
    return j.dump();
  } catch (const json::exception&) {
    return std::string(fallback);
  }
}

// A kept value, or null when there is none.
const json& view_of(const strict_json::OptionalJson& value) {
  // Static, because the function returns a reference that has to outlive the call.
  static const json none;
  return value ? *value : none;
}

// ---- bodies

constexpr std::string_view kBackends[] = {"claude", "codex", "antigravity"};

strict_json::Status read_backend(strict_json::Reader& r, std::string& out) {
  // The index picks the word from kBackends, so other text never reaches the stored backend.
  auto i = r.read_variant(kBackends);
  if (!i) return std::unexpected(std::move(i.error()));
  out = std::string(kBackends[*i]);
  return {};
}
void write_word(strict_json::Writer& w, std::string_view key, const std::string& word) {
  w.field(key, word);
}
// An origin is one of the session origins' words; null is none.
strict_json::Status read_origin(strict_json::Reader& r, std::optional<std::string>& out) {
  if (r.peek() == strict_json::Kind::null) {
    out.reset();
    return r.read_null();
  }
  api_session_lifecycle::SessionOrigin o{};
  // Going through the enum and back to its name limits the text to the known origins and stores it
  // in their own spelling.
  if (auto st = api_session_lifecycle::deserialize_session_origin(r, o); !st) return st;
  out = std::string(api_session_lifecycle::session_origin_name(o));
  return {};
}
void write_origin(strict_json::Writer& w, std::string_view key,
                  const std::optional<std::string>& origin) {
  w.field(key, origin);
}

constexpr auto create_fields = [](auto& v, auto& o) {
  v.custom("backend", o.backend, strict_json::required, read_backend, write_word);
  v("cwd", o.cwd);
  v("name", o.name, strict_json::optional);
  v("model", o.model, strict_json::optional);
  v("safe", o.safe, strict_json::optional);
  v.custom("origin", o.origin, strict_json::optional, read_origin, write_origin);
  v("board_parent", o.board_parent, strict_json::optional);
};
constexpr strict_json::Fields kCreate{"struct CreateSessionRequest", create_fields};

// Reads one record that fills the whole body.
template <class T, class F>
common::Result<T> parse_body(const F& fields, std::string_view body) {
  T out{};
  strict_json::Reader r(body);
  auto s = fields.read(r, out);
  // finish runs only when the record itself was read, so the first error is the one kept.
  if (s) s = r.finish();
  if (!s) return common::fail(s.error().message());
  return out;
}

struct TurnBody {
  std::string message;
  bool interrupt_running = false;
};
constexpr auto turn_fields = [](auto& v, auto& o) {
  v("message", o.message);
  v("interrupt_running", o.interrupt_running, strict_json::defaulted_or_null);
};
constexpr strict_json::Fields kTurn{"struct SubmitTurnRequest", turn_fields};

// The answer to a turn request; `generation` only for a turn that started.
struct TurnReply {
  std::string session_id, turn_id;
  std::optional<std::uint64_t> generation;
  std::string status;
};
constexpr auto turn_reply_fields = [](auto& v, auto& o) {
  v("session_id", o.session_id);
  v("turn_id", o.turn_id);
  v("generation", o.generation, strict_json::optional_omitted);
  v("status", o.status);
};
constexpr strict_json::Fields kTurnReply{"struct TurnReply", turn_reply_fields};

struct InterruptReply {
  std::string status;
  bool forced = false;
};
constexpr auto interrupt_reply_fields = [](auto& v, auto& o) {
  v("status", o.status);
  v("forced", o.forced);
};
constexpr strict_json::Fields kInterruptReply{"struct InterruptReply", interrupt_reply_fields};

template <class T, class F>
std::string text_of(const F& fields, const T& value) {
  strict_json::Writer w;
  fields.write(w, value);
  return w.take();
}

bool unicode_space(char32_t c) {
  // Covers the Unicode spaces and not only the ASCII ones. The zero-width space U+200B lies just
  // outside the range ending at U+200A, so text made of it does not count as blank.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The next code point of valid UTF-8 (the JSON reader gave us valid text).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and the mask keeps its payload bits; each further byte adds
  // six. For E3 80 80 the length is 3 and the value goes 0x3, 0xC0, 0x3000, the ideographic space.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // The size test keeps a sequence cut off at the end from being read past the text. `i` may then
  // end up beyond the size, which the caller's `i < text.size()` loop tolerates.
  for (int k = 1; k < len && i + k < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

// ---- the routes

void list_route(Backend& b, http::Request req) {
  auto rows = b.list();
  if (!rows) return store_error(std::move(req), rows.error());
  json arr = json::array();
  // A session without a kept view becomes null instead of being skipped, so the array has one
  // entry per row.
  for (auto& r : *rows) arr.push_back(r.view ? std::move(*r.view) : json());
  hr::respond_json(std::move(req), 200, dump_or(arr, "[]"));
}

void create_route(Backend& b, http::Request req) {
  auto body = hr::read_body(req);
  if (!body)
    return api_error(std::move(req), 400, "invalid_request", "expected typed backend and cwd");
  auto in = parse_body<CreateInput>(kCreate, *body);
  if (!in)
    return api_error(std::move(req), 400, "invalid_request", "expected typed backend and cwd");
  auto made = b.create(*in);
  if (!made) return store_error(std::move(req), made.error());
  hr::respond_json(std::move(req), 201, dump_or(view_of(made->view), "{}"));
}

void show_route(Backend& b, http::Request req, const std::string& id) {
  auto rec = b.load(id);
  if (!rec) return store_error(std::move(req), rec.error());
  hr::respond_json(std::move(req), 200, dump_or(view_of(rec->view), "{}"));
}

void terminate_route(Backend& b, http::Request req, const std::string& id) {
  // No load comes first; an unknown id is reported by terminate itself as TurnError NotFound.
  if (auto t = b.terminate(id); !t) return turn_error(std::move(req), t.error());
  hr::respond_json(std::move(req), 200, R"({"status":"terminated"})");
}

void interrupt_route(Backend& b, http::Request req, const std::string& id) {
  // The record is loaded only for its error, so that a missing or unreadable session is reported
  // as such before an interrupt is tried.
  if (auto rec = b.load(id); !rec) return store_error(std::move(req), rec.error());
  auto out = b.interrupt(id);
  if (!out) return store_error(std::move(req), out.error());
  // Any outcome other than Interrupted falls through to the 409 below.
  if (auto* i = std::get_if<Interrupted>(&*out)) {
    return hr::respond_json(std::move(req), 200,
                            text_of(kInterruptReply, InterruptReply{"interrupted", i->forced}));
  }
  api_error(std::move(req), 409, "session_not_running", "no active API turn");
}

std::string turn_response(const std::string& id, const std::string& turn,
                          std::optional<std::uint64_t> gen, std::string_view status) {
  return text_of(kTurnReply, TurnReply{id, turn, gen, std::string(status)});
}

void turns_route(Backend& b, http::Request req, const std::string& id) {
  std::optional<std::string> key;
  // Copied into a string of its own, since the request is moved away by the replies.
  if (auto k = req.header("Idempotency-Key")) key = std::string(*k);
  auto body = hr::read_body(req, hr::kMessageBodyLimit);
  std::optional<TurnBody> turn;
  if (body)
    if (auto t = parse_body<TurnBody>(kTurn, *body)) turn = std::move(*t);
  if (!turn)
    return api_error(std::move(req), 400, "invalid_request",
                     "expected message and optional interrupt_running");
  // Loading comes before the check of the message, so an unknown session gives 404 even when the
  // message is blank.
  auto rec = b.load(id);
  if (!rec) return store_error(std::move(req), rec.error());
  auto fp = request_fingerprint(turn->interrupt_running, turn->message);
  // A known key is settled from the snapshot without starting anything. The same flag and message
  // return the earlier turn id with 200; a changed message, or the same one with interrupt_running
  // switched, gives 409.
  if (key)
    for (const auto& e : rec->idempotency)
      if (e.key == *key) {
        if (e.request_fingerprint == fp)
          return hr::respond_json(std::move(req), 200,
                                  turn_response(id, e.turn_id, std::nullopt, "replayed"));
        return api_error(std::move(req), 409, "idempotency_conflict",
                         "Idempotency-Key was reused with a different request");
      }
  if (!turn_message_ok(turn->message))
    return api_error(std::move(req), 400, "invalid_request",
                     "message must be non-empty and at most 64 KiB");
  // The lookup above saw only a snapshot, and the same key may have been used since. The backend
  // therefore gets the key and fingerprint too, and can answer Replayed itself.
  auto out = b.start_turn({id, turn->message, key, fp, turn->interrupt_running});
  if (auto* s = std::get_if<Started>(&out))
    return hr::respond_json(std::move(req), 202,
                            turn_response(id, s->turn_id, s->generation, "started"));
  if (auto* r = std::get_if<Replayed>(&out))
    return hr::respond_json(std::move(req), 200,
                            turn_response(id, r->turn_id, std::nullopt, "replayed"));
  if (std::holds_alternative<Busy>(out))
    return api_error(std::move(req), 409, "session_busy", "an API turn is already active");
  if (std::holds_alternative<NotAccepting>(out))
    return api_error(std::move(req), 409, "session_busy", "session cannot accept a turn");
  // std::get throws if another alternative is held, so a new kind of StartOutcome has to be
  // handled above this line.
  turn_error(std::move(req), std::get<TurnError>(out));
}

void events_route(Backend& b, http::Request req, const std::string& id,
                  const std::optional<std::string>& query) {
  auto rec = b.load(id);
  if (!rec) return store_error(std::move(req), rec.error());
  // With no events kept, the next cursor to be given out serves as the oldest, so a client that is
  // up to date sees no gap.
  std::uint64_t oldest = rec->events.empty() ? rec->next_event_cursor : rec->events.front().cursor;
  // Parsed after the load, so an unknown session is reported before a bad query.
  auto q = parse_events_query(query);
  if (!q) return api_error(std::move(req), 400, "invalid_cursor", q.error().text);
  // Stays at the largest value instead of wrapping to 0, which would look like a gap.
  std::uint64_t next =
      q->after == std::numeric_limits<std::uint64_t>::max() ? q->after : q->after + 1;
  // True when events after the client's cursor are no longer kept. With 10 to 20 kept, after=5
  // gives next 6, a gap; after=9 gives next 10, none.
  bool gap = next < oldest;
  json events = json::array();
  // Starts at the client's own cursor, so an empty page returns the same position to ask from
  // again.
  std::uint64_t cursor = q->after;
  std::uint64_t cap = std::min<std::uint64_t>(q->limit, 512);
  // Relies on the events being in ascending cursor order. With 10 to 20 kept, after=12 and limit=3
  // give 13, 14 and 15 and next_cursor 15; out of order, the last cursor taken could skip events.
  for (const auto& e : rec->events) {
    if (events.size() >= cap) break;
    if (e.cursor <= q->after) continue;
    events.push_back(view_of(e.json));
    cursor = e.cursor;
  }
  json j{{"events", std::move(events)}, {"next_cursor", cursor}, {"retention_gap", gap}};
  hr::respond_json(std::move(req), 200, dump_or(j, "{}"));
}

}  // namespace

std::shared_ptr<Backend> unavailable_backend() {
  return std::make_shared<UnavailableBackend>();
}

std::string request_fingerprint(bool interrupt_running, std::string_view message) {
  // The flag stands before the message, so the two cannot be confused: false with "true:x" gives
  // "v1:false:true:x", true with "x" gives "v1:true:x". The whole message is kept, so equal
  // fingerprints mean equal requests.
  std::string out = interrupt_running ? "v1:true:" : "v1:false:";
  out += message;
  return out;
}

common::Result<EventsQuery> parse_events_query(const std::optional<std::string>& query) {
  EventsQuery q;
  // An absent query keeps the defaults, but one that is present and empty fails below for want of
  // a "=".
  if (!query) return q;
  // One leading "+", then decimal digits, within 64 bits.
  auto number = [](std::string_view v) -> std::optional<std::uint64_t> {
    // A "+" alone leaves nothing and is refused, and so is a second sign.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      auto d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, since unsigned overflow would wrap unnoticed. At
      // 1844674407370955161 a next digit 5 still gives the 64-bit maximum, while a 6 is refused.
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    return n;
  };
  std::string_view rest = *query;
  // Each round takes one piece up to the next "&". A trailing "&" leaves an empty piece and fails,
  // a repeated name overwrites the earlier value, and percent escapes are not decoded.
  for (;;) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return common::fail("query parameters must use key=value");
    auto name = piece.substr(0, eq);
    auto value = piece.substr(eq + 1);
    if (name == "limit") {
      auto n = number(value);
      if (!n) return common::fail("limit must be an integer");
      if (*n < 1 || *n > 128) return common::fail("limit must be between 1 and 128");
      q.limit = *n;
    } else if (name == "after") {
      auto n = number(value);
      if (!n) return common::fail("after must be an unsigned cursor");
      q.after = *n;
    } else {
      return common::fail("unknown events query parameter");
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return q;
}

bool is_blank(std::string_view text) {
  // The decoder advances `i`, so the loop has no step of its own. It stops at the first character
  // that is not a space; empty text never enters it and counts as blank.
  for (std::size_t i = 0; i < text.size();)
    if (!unicode_space(next_code_point(text, i))) return false;
  return true;
}

bool turn_message_ok(std::string_view message) {
  // The limit is in bytes and is tested first, so an oversized message is not scanned.
  return message.size() <= 65536 && !is_blank(message);
}

void serve(Backend& b, http::Request req, const http::RequestLine& line) {
  const auto& m = line.method;
  const auto& p = line.path;
  // Another method on this path falls through to the prefix test, which the missing last slash
  // fails, and gets 404.
  if (p == "/v1/sessions") {
    if (m == "GET") return list_route(b, std::move(req));
    if (m == "POST") return create_route(b, std::move(req));
  }
  constexpr std::string_view kPrefix = "/v1/sessions/";
  if (p.size() < kPrefix.size() || !p.starts_with(kPrefix))
    return api_error(std::move(req), 404, "not_found", "API route not found");
  std::string_view rest = std::string_view(p).substr(kPrefix.size());
  auto slash = rest.find('/');
  // Without a slash the position is npos and substr takes all the rest as the id.
  std::string id(rest.substr(0, slash));
  if (id.empty()) return api_error(std::move(req), 404, "not_found", "session not found");
  std::optional<std::string_view> action;
  if (slash != std::string_view::npos) {
    // "/v1/sessions/abc/" gives an action that is present but empty. It matches none of the routes
    // below, so it is a 404 and not the same as "/v1/sessions/abc".
    action = rest.substr(slash + 1);
    if (action->find('/') != std::string_view::npos)
      return api_error(std::move(req), 404, "not_found", "API route not found");
  }
  // An absent action compares unequal to every word, so the comparisons below need no check of
  // their own.
  if (m == "GET" && !action) return show_route(b, std::move(req), id);
  if (m == "GET" && action == "events") return events_route(b, std::move(req), id, line.query);
  if (m == "POST" && action == "turns") return turns_route(b, std::move(req), id);
  if (m == "POST" && action == "interrupt") return interrupt_route(b, std::move(req), id);
  if (m == "DELETE" && !action) return terminate_route(b, std::move(req), id);
  api_error(std::move(req), 404, "not_found", "API route not found");
}

void register_routes(http::Router& router, std::shared_ptr<Backend> backend) {
  // The handler holds its own shared pointer, which keeps the backend alive for as long as the
  // handler exists.
  router.set_api_routes([backend](http::Request req, const http::RequestLine& line) {
    serve(*backend, std::move(req), line);
  });
}

}  // namespace dorv::daemon::api_session_http
