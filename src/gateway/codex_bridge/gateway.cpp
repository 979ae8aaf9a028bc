/*
 * Runs the loopback HTTP gateway between a client and the upstream model services. `start_gateway`
 * binds a server, fills one shared `GatewayState` and starts serving; the returned handle owns
 * both. Each request passes through `route`, which checks the declared size, then the token, then
 * picks a handler by method and path. A handler either writes a ready answer or takes the request
 * over by move and runs the exchange itself. Shutdown raises a flag the handlers share, cuts
 * upstream sockets, stops the server, and then clears the conversations and flushes the log.
 */
#include "gateway/codex_bridge/gateway.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "core/http_server/server.hpp"
#include "core/process_scan/scan.hpp"
#include "core/state_paths.hpp"
#include "gateway/codex_bridge/api_key_proxy.hpp"
#include "gateway/codex_bridge/codex_routes.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/connection_support.hpp"
#include "gateway/codex_bridge/context_control.hpp"
#include "gateway/codex_bridge/control_routes.hpp"
#include "gateway/codex_bridge/dialect_gates.hpp"
#include "gateway/codex_bridge/dialect_replies.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/messages_route.hpp"
#include "gateway/codex_bridge/models_route.hpp"
#include "gateway/codex_bridge/openai_routes.hpp"
#include "gateway/codex_bridge/relay_routes.hpp"
#include "gateway/codex_bridge/router.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "gateway/codex_bridge/upstream_client.hpp"
#include "gateway/codex_bridge/upstream_sockets.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "route/model_manifest/current.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "strict_json/writer.hpp"

namespace dorv::codex_bridge {

// Everything the request handlers share. `start_gateway` fills it before the server starts, and
// handlers borrow references into it. `log` stays null when no log path is set, so each direct use
// needs a null check.
struct GatewayState {
  GatewayOptions options;
  std::string token;
  std::string instance_id;
  std::unique_ptr<RequestLog> log;
  FuseState fuse;
  std::atomic<bool> shutdown{false};
  std::unique_ptr<ConversationStore> conversations;
  StatusSink status;
};

namespace {

// `bytes` is the whole HTTP answer, head included. The request is used up here, so a caller must
// return without answering or reading it again.
void answer(http_server::Request& req, std::string_view bytes) {
  auto w = std::move(req).respond_raw();
  w.write(bytes);
}

// The reason goes to the request log alone; the client's reply is built from the status only.
void reject(GatewayState& s, http_server::Request& req, std::uint16_t status,
            std::string_view reason) {
  log_request_rejected(s.log.get(), status, reason);
  answer(req, error_response_bytes(status));
}

RequestHead head_of(const http_server::Request& req) {
  RequestHead h;
  h.method = std::string(req.method());
  h.path = std::string(req.target());
  h.headers = req.headers();
  // When a header is repeated, the last one wins. Names match in any letter case. A missing or
  // unreadable Content-Length becomes 0, which `read_route_body` takes as an empty body.
  for (const auto& [name, value] : h.headers) {
    using common::ascii::iequals;
    if (iequals(name, "authorization")) h.authorization = value;
    if (iequals(name, "x-claude-code-session-id")) h.session_id = value;
    if (iequals(name, "x-claude-code-agent-id")) h.agent_id = value;
    if (iequals(name, "content-length"))
      h.content_length =
          common::parse_decimal<std::uint64_t>(value, common::LeadingPlus::allowed).value_or(0);
  }
  return h;
}

// The road of a route that this build does not carry yet answers so, in the Messages shape.
std::string not_available_bytes(std::string_view what) {
  strict_json::Writer w;
  w.begin_object();
  w.field("type", "error");
  w.key("error");
  w.begin_object();
  w.field("type", "api_error");
  w.field("message", fmt::format("{} is not available in this build", what));
  w.end_object();
  w.end_object();
  return response_bytes(501, "application/json", w.str());
}

// The declared body of a route that needs it. A body that cannot be read is refused and logged
// with the route's label, and the client answered.
std::optional<std::string> read_route_body(GatewayState& s, http_server::Request& req,
                                           const RequestHead& head, std::string_view label) {
  // Bodies are read by their declared length only: a chunked body counts as empty.
  if (head.content_length == 0) return std::string();
  // `route` has already held the length to `max_body_bytes`, which bounds what this can ask for.
  auto body = req.read_body(static_cast<std::size_t>(head.content_length));
  // A body that ends before its declared length is refused as well. After nullopt the client has
  // been answered and the caller must just return; an empty string is a valid body.
  if (!body || body->size() != head.content_length) {
    reject(s, req, 400, label);
    return std::nullopt;
  }
  return std::move(*body);
}

void serve_count_tokens(GatewayState& s, http_server::Request& req, const RequestHead& head) {
  // The bridge refuses from the route alone, before any body byte is read.
  if (!s.options.unified_config) return answer(req, count_tokens_bridge_answer(s.log.get()));
  auto body = read_route_body(s, req, head, "request_body");
  if (!body) return;
  auto decision = count_tokens_decision(*body);
  // Some requests are settled here from the body alone and go no further; the rest are sent
  // upstream.
  if (!decision.forward) return answer(req, decision.answer);
  const auto& config = *s.options.unified_config;
  ProxyRequest forward{config.messages_base_url,
                       "/v1/messages/count_tokens",
                       std::move(*body),
                       head.headers,
                       std::nullopt,
                       s.options.upstream_read_timeout};
  // Registering the call's socket here is what lets `GatewayHandle::shutdown` cut it while it
  // waits.
  forward.sockets = s.options.upstream_sockets;
  forward.serve_mode = s.options.client_token_mode;
  // A borrowed pointer: the shared pointer in the gateway's options keeps the source alive.
  forward.served_credential = s.options.claude_credential_source.get();
  forward.redaction = redaction_for_request(config, kRouteClaude, decision.model);
  // Takes the request over, so from here the reply goes through `client` and `req` must not be
  // used.
  ClientConnection client(std::move(req));
  (void)proxy_messages_upstream(forward, client, s.shutdown);
}

void serve_generate_content(GatewayState& s, http_server::Request& req, const RequestHead& head,
                            const TurnContext& context, const std::string& conversation_id) {
  // Counted before any check, so requests refused below are included.
  s.options.ingress_counter->fetch_add(1);
  constexpr std::string_view kPrefix = "/v1beta/models/";
  // For "/v1beta/models/m:generateContent" this parses "m:generateContent". `substr` throws on a
  // path shorter than the prefix, so call this only for a path matched to this route.
  const auto path = parse_generate_content_path(route_path(head.path).substr(kPrefix.size()));
  if (!path) {
    log_request_rejected(s.log.get(), 404, "unrouted_generate_content");
    return answer(req, gemini_error_reply_bytes(404,
                                                "the path must be /v1beta/models/<model>:"
                                                "generateContent or :streamGenerateContent"));
  }
  auto body = read_route_body(s, req, head, "request_body");
  if (!body) return;
  if (!s.options.unified_config) {
    // Logged and answered separately instead of through `reject`, so that the client gets an error
    // in the Gemini shape.
    log_request_rejected(s.log.get(), 501, "generate_content_unsupported");
    return answer(req, gemini_error_reply_bytes(
                           501,
                           "POST /v1beta/models/<model>:generateContent needs the unified "
                           "gateway; this launch exposes the Codex discovery bridge only"));
  }
  serve_gemini_generate_route(std::move(req), context, head, conversation_id, path->model,
                              path->stream, std::move(*body));
}

void serve_context_control(GatewayState& s, http_server::Request& req, const RequestHead& head,
                           Route r) {
  auto body = read_route_body(s, req, head, "context_control_body");
  if (!body) return;
  // Anything but the two compact routes becomes a clear, so a new context route needs its own arm
  // here.
  const auto event = r == Route::context_compact            ? ContextEvent::compact
                     : r == Route::context_compact_finished ? ContextEvent::compact_finished
                                                            : ContextEvent::clear;
  const auto identity = read_context_control(
      *body, event, request_conversation_identity(head, std::nullopt, s.instance_id));
  // The error value is itself the HTTP status to answer with.
  if (!identity) return reject(s, req, identity.error(), "context_control_body");
  const ContextControlServices services{s.options, *s.conversations, s.fuse,
                                        s.status,  s.log.get(),      s.shutdown};
  answer(req, context_control_answer(services, event, *identity));
}

// The order matters: size and token are checked from the head alone, so no body byte is read for a
// request that fails either. Each path below answers once and returns.
void route(GatewayState& s, http_server::Request req) {
  auto head = head_of(req);
  const auto& o = s.options;
  // A declared length equal to the limit still passes.
  if (head.content_length > o.max_body_bytes) return reject(s, req, 413, "request_body_too_large");
  // Client-token mode wins even when a unified configuration is present.
  const TokenMode mode = o.client_token_mode ? TokenMode::client_token
                         : o.unified_config  ? TokenMode::unified
                                             : TokenMode::discovery;
  if (!check_gateway_token(mode, s.token, head)) {
    return reject(s, req, 401, token_mismatch_reason(o.unified_config || o.client_token_mode));
  }
  // The client's token opened the gateway; it never travels further.
  if (o.client_token_mode) {
    // `head_of` stored the Authorization value twice, in the header list and in its own field.
    // Both must go before a handler receives the head, since handlers pass these headers on.
    std::erase_if(head.headers, [](const auto& h) { return is_client_credential_header(h.first); });
    head.authorization.reset();
  }
  const Route r = match_route(head.method, head.path);
  switch (r) {
    case Route::health:
    case Route::health_head:
      return answer(req, response_bytes(200, "application/json", R"({"status":"ok"})",
                                        r == Route::health_head));
    case Route::messages_head:
      return answer(req, response_bytes(200, "application/json", "", true));
    case Route::models:
      return answer(req, models_list_answer(o, s.log.get()));
    case Route::model:
      // The offset must stay in step with the path that `match_route` accepts for this route;
      // `substr` throws if the path is shorter.
      return answer(req, model_answer(o, route_path(head.path).substr(11), s.log.get()));
    case Route::gemini_models:
      return answer(req, gemini_models_answer(o, s.log.get()));
    case Route::gemini_model:
      return answer(req, gemini_model_answer(o, route_path(head.path), s.log.get()));
    case Route::route_status:
      return answer(req, route_status_answer(o.unified_config.get(), s.log.get()));
    case Route::route_clear:
      // With no body, `read_route_body` has already sent the refusal, so the route just returns.
      // The body routes below follow the same pattern.
      if (auto body = read_route_body(s, req, head, "route_control_body")) {
        answer(req, route_clear_answer(o.unified_config.get(), *body, s.log.get()));
      }
      return;
    case Route::count_tokens:
      return serve_count_tokens(s, req, head);
    case Route::image_generations:
    case Route::image_edits:
      if (auto body = read_route_body(s, req, head, "request_body")) {
        // Checked after the body is read, so a truncated body gets 400 even on a launch that would
        // refuse the route anyway.
        if (auto refusal = images_route_refusal(o, r == Route::image_edits, s.log.get()))
          return answer(req, *refusal);
        serve_images(std::move(req), {o, s.log.get(), s.shutdown}, head, std::move(*body),
                     r == Route::image_edits);
      }
      return;
    case Route::search:
      if (auto body = read_route_body(s, req, head, "alpha_search_body")) {
        if (auto refusal = search_route_refusal(o, s.log.get())) return answer(req, *refusal);
        serve_alpha_search(std::move(req), {o, s.log.get(), s.shutdown}, std::move(*body));
      }
      return;
    case Route::responses_compact:
      o.ingress_counter->fetch_add(1);
      if (auto body = read_route_body(s, req, head, "request_body"))
        serve_responses_compact(std::move(req), {o, s.log.get(), s.shutdown}, std::move(*body));
      return;
    case Route::context_clear:
    case Route::context_compact:
    case Route::context_compact_finished:
      return serve_context_control(s, req, head, r);
    case Route::messages:
    case Route::chat_completions:
    case Route::completions:
    case Route::responses:
    case Route::gemini_generate: {
      // In client-token mode a request without a session header is a conversation of its own.
      std::optional<std::string> synthetic;
      // Declared outside the `if` because the turn context may refer to this store until the
      // handler returns; it is destroyed with the request.
      std::unique_ptr<ConversationStore> private_store;
      if (o.client_token_mode && !head.session_id) {
        // The counter's atomic step gives simultaneous requests different ids, such as
        // "<instance>-7" and "<instance>-8".
        synthetic = fmt::format("{}-{}", s.instance_id, o.session_counter->fetch_add(1));
        private_store = std::make_unique<ConversationStore>(o.conversation_limit);
      }
      const auto identity = request_conversation_identity(head, synthetic, s.instance_id);
      // Only the conversation store can be private; the fuse, status totals and log are the
      // gateway's shared ones in either case.
      const TurnContext context{s.options,
                                s.shutdown,
                                private_store ? *private_store : *s.conversations,
                                s.fuse,
                                s.status,
                                s.log.get(),
                                synthetic.has_value(),
                                s.instance_id,
                                head.agent_id};
      if (r == Route::gemini_generate)
        return serve_generate_content(s, req, head, context, identity.id);
      if (r != Route::messages) {
        // The last arm stands for `Route::responses`, the only one of the grouped routes left at
        // this point.
        const auto dialect = r == Route::chat_completions ? ClientDialect::chat_completions
                             : r == Route::completions    ? ClientDialect::completions
                                                          : ClientDialect::responses;
        return serve_openai_route(std::move(req), context, head, identity.id, dialect);
      }
      return handle_messages(std::move(req), context, head, identity);
    }
    case Route::unrouted:
      if (common::env::is_one("DORV_CODEX_BRIDGE_DEBUG")) {
        hold_lines::eprint_or_hold_line(
            fmt::format("[dorv] codex bridge: unhandled {} {}", head.method, head.path));
      }
      return reject(s, req, 404, "unrouted_request");
    // A route value without a case of its own lands here and gets 501 instead of 404. Because of
    // this default, the compiler's usual switch warning does not point out a forgotten case.
    default:
      return answer(req,
                    not_available_bytes(fmt::format("{} {}", head.method, route_path(head.path))));
  }
}

}  // namespace

// The last two kinds have fixed texts and ignore `cause`; the others append it. The final return
// serves a value outside the enumeration.
std::string BridgeError::message() const {
  switch (kind) {
    case BridgeErrorKind::bind_failed:
      return "failed to bind loopback bridge: " + cause;
    case BridgeErrorKind::credentials_failed:
      return "failed to create bridge credentials: " + cause;
    case BridgeErrorKind::worker_start_failed:
      return "failed to start bridge worker: " + cause;
    case BridgeErrorKind::worker_panicked:
      return "bridge worker panicked during shutdown";
    case BridgeErrorKind::invalid_client_token:
      return "client token must contain at least 32 printable non-space ASCII characters";
  }
  return cause;
}

std::string base64url_unpadded(std::string_view bytes) {
  return common::base64::url_unpadded(bytes);
}

// `bytes` counts random bytes, not characters: 32 give a 43-character token and 16 give 22.
common::Result<std::string, BridgeError> random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    // `getrandom` may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `got` and retries on EINTR. Other errors end it, and no partly filled token
    // is returned.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          BridgeError{BridgeErrorKind::credentials_failed, std::strerror(errno)});
    }
    got += static_cast<std::size_t>(n);
  }
  return base64url_unpadded(raw);
}

GatewayOptions new_gateway_options() {
  GatewayOptions o;
  o.codex_credential_cache = std::make_shared<CodexCredentialCache>();
  // Without a state directory the path stays unset and the gateway runs without a request log. The
  // process start time goes in beside the pid because pids are reused; it falls back to 0 when it
  // cannot be read.
  if (auto dir = state_paths::state_dir()) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    o.request_log_path =
        bridge_log_path(*dir, pid, process_scan::process_start_secs(pid).value_or(0));
  }
  return o;
}

// Like the other setters, takes the options by value and returns them, so calls can be chained.
// The configuration is shared as const because concurrent requests read it without a lock.
GatewayOptions set_unified_upstreams(GatewayOptions options, UnifiedGatewayConfig config) {
  options.unified_config = std::make_shared<const UnifiedGatewayConfig>(std::move(config));
  return options;
}

GatewayOptions set_claude_credential_source(GatewayOptions options,
                                            std::shared_ptr<ClaudeCredentialSource> source) {
  options.claude_credential_source = std::move(source);
  return options;
}

GatewayOptions set_codex_upstream_base_url(GatewayOptions options, std::string base_url) {
  options.codex_upstream_base_url = std::move(base_url);
  return options;
}

common::Result<GatewayOptions, BridgeError> set_serve_listener(GatewayOptions options,
                                                               std::uint16_t port,
                                                               std::string client_token) {
  bool valid = client_token.size() >= 32;
  // Accepts "!" to "~", which shuts out the space (0x20), control characters, DEL (0x7F) and
  // non-ASCII bytes. An empty token already fails the length test.
  for (unsigned char c : client_token) valid = valid && c >= 0x21 && c <= 0x7E;
  if (!valid) return std::unexpected(BridgeError{BridgeErrorKind::invalid_client_token, {}});
  options.listen_port = port;
  options.client_token = std::move(client_token);
  // Set together with the token: `route` reads this flag to choose the token mode, while
  // `start_gateway` takes the token itself from `client_token`.
  options.client_token_mode = true;
  return options;
}

// Binds first, then fills the state, then starts, so a taken port fails before credentials or a
// log are made, and whatever a handler dereferences exists before `start`. An early return
// releases the server and the state.
common::Result<std::unique_ptr<GatewayHandle>, BridgeError> start_gateway(GatewayOptions options) {
  // The Codex model defaults are loaded once, before any request needs them, so no request waits
  // for the manifest.
  if (!options.client_token_mode) (void)model_manifest::codex_defaults();
  auto state = std::make_shared<GatewayState>();
  http_server::Limits limits;
  limits.head_bytes = static_cast<std::size_t>(options.max_head_bytes);
  limits.idle = options.head_timeout;
  limits.write = options.head_timeout;
  limits.same_user_only = true;
  // A limit of 0 is raised to 1, so the gateway can still admit a connection.
  limits.max_connections =
      static_cast<std::size_t>(std::max<std::uint64_t>(options.connection_limit, 1));
  limits.queue_at_cap = true;
  limits.connection_thread = "dorv-codex-bridge-request";
  // The callbacks hold the state weakly, so the server does not become a second owner. A running
  // request locks it and keeps it alive until done; once the state is gone, a request is dropped
  // without an answer.
  std::weak_ptr<GatewayState> weak = state;
  limits.admitted_after_wait = [weak](std::chrono::milliseconds waited) {
    auto s = weak.lock();
    if (!s || !s->log) return;
    // Both records are written after the wait has ended, so their timestamps lie close together;
    // `wait_ms` carries the real delay.
    s->log->append(request_log_event("admission_queued"), false);
    Json acquired = request_log_event("admission_acquired");
    acquired["wait_ms"] = static_cast<std::uint64_t>(waited.count());
    s->log->append(acquired, false);
  };
  auto server = http_server::Server::bind_loopback(options.listen_port, limits,
                                                   [weak](http_server::Request req) {
                                                     if (auto s = weak.lock())
                                                       route(*s, std::move(req));
                                                   });
  if (!server) {
    return std::unexpected(BridgeError{BridgeErrorKind::bind_failed, server.error().message()});
  }
  if (options.client_token) {
    state->token = *options.client_token;
  } else {
    auto token = random_token(32);
    if (!token) return std::unexpected(token.error());
    state->token = std::move(*token);
  }
  // Separate from the token, because this value goes into conversation ids.
  auto instance = random_token(16);
  if (!instance) return std::unexpected(instance.error());
  state->instance_id = std::move(*instance);
  if (options.request_log_path) {
    state->log = std::make_unique<RequestLog>(*options.request_log_path, options.request_log_cap);
  }
  state->conversations = std::make_unique<ConversationStore>(options.conversation_limit);
  // Replaces any registry that came with the options, so shutting this gateway down cuts its own
  // calls and not those of another gateway started from a copy.
  options.upstream_sockets = std::make_shared<UpstreamSocketRegistry>();
  // An existing cache is kept, so gateways started from copies of the same options share it.
  if (!options.codex_credential_cache)
    options.codex_credential_cache = std::make_shared<CodexCredentialCache>();
  // `options` is moved from here on; whatever needs it must come earlier or read `state->options`.
  state->options = std::move(options);
  if (auto started = (*server)->start("dorv-codex-bridge"); !started) {
    return std::unexpected(
        BridgeError{BridgeErrorKind::worker_start_failed, started.error().message()});
  }
  auto handle = std::unique_ptr<GatewayHandle>(new GatewayHandle());
  // Read back from the bound server instead of the options, so the base URL names the port really
  // in use.
  handle->port_ = (*server)->port();
  handle->base_url_ = fmt::format("http://127.0.0.1:{}", handle->port_);
  handle->token_ = state->token;
  handle->server_ = std::move(*server);
  handle->state_ = std::move(state);
  return handle;
}

// The first call does the work and later ones return at once, so an explicit call followed by the
// destructor is fine.
common::Result<void, BridgeError> GatewayHandle::shutdown() {
  if (stopped_) return {};
  stopped_ = true;
  // Raised before the sockets are cut, so a handler whose upstream call breaks off can already see
  // that the gateway is stopping.
  if (state_) state_->shutdown.store(true);
  // Upstream calls end now, not when their read time-outs run out.
  if (state_ && state_->options.upstream_sockets) state_->options.upstream_sockets->cut_all();
  if (server_) server_->stop();
  // Comes after the server stop because turn handlers work on this store by reference.
  if (state_ && state_->conversations) state_->conversations->clear();
  if (state_ && state_->log) {
    (void)state_->log->flush();  // a log that cannot be written costs the log only
    if (state_->log->announce()) {
      hold_lines::eprint_or_hold_line("[dorv] codex bridge log: " + state_->log->path().string());
    }
  }
  return {};
}

// Uses the mutex under which `publish_usage` copies the function. A turn that copied the old
// publisher may still call it after this returns, so what that one captured must live long enough.
// Nothing is sent on attaching; the next turn or clear publishes.
void GatewayHandle::attach_usage_publisher(std::function<void(const StatusUsage&)> publisher) {
  if (!state_) return;
  std::lock_guard lock(state_->status.mu);
  state_->status.publisher = std::move(publisher);
}

// Follows the same rule: `push_effort_event` copies the function under this lock and calls it
// outside. Passing an empty function detaches the publisher.
void GatewayHandle::attach_effort_publisher(std::function<void(std::string_view, bool)> publisher) {
  if (!state_) return;
  std::lock_guard lock(state_->status.mu);
  state_->status.effort_publisher = std::move(publisher);
}

// Dropping the handle stops the gateway. The result is ignored because a destructor has no caller
// to report to.
GatewayHandle::~GatewayHandle() {
  (void)shutdown();
}

}  // namespace dorv::codex_bridge
