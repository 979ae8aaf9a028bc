#include "gateway/codex_bridge/upstream_client.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "gateway/serve_transport.hpp"
#include "route/codex_credentials/credentials.hpp"
#include "vantor_api/async_engine.hpp"

namespace dorv::codex_bridge {
namespace {

namespace http = vantor_api::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kDefaultVersion = "0.171.0";
constexpr std::size_t kErrorBodyBytes = 8'192;

UpstreamError failure_of(FailureKind kind, std::string cause = {}) {
  UpstreamError e;
  e.kind = kind;
  e.cause = std::move(cause);
  return e;
}

milliseconds left_until(Clock::time_point at) {
  const auto now = Clock::now();
  return now >= at ? milliseconds(0) : std::chrono::ceil<milliseconds>(at - now);
}

// The first 8 KiB of a failed answer's body, which its classification reads; a read failure ends
// it quietly with what came.
std::string read_error_body(http::ResponseBody& body) {
  std::string out;
  std::array<char, 4096> buf{};
  while (out.size() < kErrorBodyBytes) {
    auto n = body.read(buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  if (out.size() > kErrorBodyBytes) out.resize(kErrorBodyBytes);
  return common::utf8::lossy(out);
}

// The HTTP agent of one request: the upstream TLS roots, no redirects (the request carries the
// subscription token), the client's connect time-out and socket registry.
common::Result<http::TransportClient, common::IoError> new_agent(const CodexUpstreamClient& client,
                                                                 http::Duration total,
                                                                 http::Duration read) {
  auto settings = serve_transport::upstream_transport_config();
  settings.connect_timeout = std::chrono::duration_cast<http::Duration>(client.connect_timeout);
  settings.total_timeout = total;
  settings.read_timeout = read;
  settings.max_redirects = 0;
  settings.socket_watch = client.sockets;
  return http::TransportClient::create(vantor_api::async_engine::shared_engine(),
                                       std::move(settings));
}

http::TransportRequest post_request(const CodexUpstreamClient& client,
                                    const CodexUpstreamConfig& config, std::string url,
                                    std::string_view accept, bool beta, std::string body) {
  http::TransportRequest req;
  req.method = http::HttpMethod::Post;
  req.url = std::move(url);
  req.headers = codex_request_headers(relay_client_of(client, config), accept, beta);
  req.body = std::move(body);
  return req;
}

UpstreamError status_failure(const CodexUpstreamClient& client, http::TransportResponse& answer) {
  UpstreamError f = failure_of(FailureKind::status);
  f.status = classify_error_response(answer.status(), answer.headers(),
                                     read_error_body(answer.body()), client.backoff_max);
  return f;
}

std::uint32_t attempt_limit(const CodexUpstreamClient& c, const UpstreamError& f) {
  std::uint32_t limit = 1;
  if (f.kind == FailureKind::transport || f.kind == FailureKind::timeout) {
    limit = c.transient_attempts;
  } else if (f.kind == FailureKind::status) {
    if (f.status.failure_class == FailureClass::Transient) limit = c.transient_attempts;
    if (f.status.failure_class == FailureClass::Unknown) limit = c.unknown_attempts;
  }
  return std::max<std::uint32_t>(limit, 1);
}

bool retryable(const UpstreamError& f) {
  switch (f.kind) {
    case FailureKind::transport:
    case FailureKind::timeout:
      return true;
    case FailureKind::status:
      return f.status.failure_class == FailureClass::Transient ||
             f.status.failure_class == FailureClass::Unknown;
    default:
      return false;
  }
}

void observe(const CodexUpstreamClient& c, const UpstreamError& f, std::uint32_t attempt,
             std::uint32_t limit, std::optional<milliseconds> delay) {
  if (c.attempt_observer) c.attempt_observer(f, attempt, limit, delay);
}

// One attempt: the request under the attempt's deadlines, the answer handed to the sink.
common::Result<StreamOutcome, UpstreamError> attempt_once(
    const CodexUpstreamClient& client, const CodexUpstreamConfig& config, std::string_view body,
    std::uint32_t attempt, Clock::time_point overall, const std::atomic<bool>& cancel,
    const UpstreamChunkSink& sink, const std::atomic<bool>& delivered) {
  auto redacted = redact_upstream_request(client, std::string(body), config.authorization);
  if (!redacted) return std::unexpected(redacted.error());
  std::optional<Clock::time_point> first_output;
  if (client.first_output_deadline) first_output = Clock::now() + *client.first_output_deadline;
  const auto attempt_deadline = first_output ? std::min(overall, *first_output) : overall;
  if (left_until(attempt_deadline).count() == 0)
    return std::unexpected(failure_of(FailureKind::timeout));

  // The call's deadline bounds the whole transfer; until something is delivered, the wait for
  // the answer's head and for each piece is also bounded by the first-output instant.
  const auto read_limit = [&]() -> milliseconds {
    milliseconds limit = client.read_timeout.value_or(milliseconds::max());
    if (first_output && !delivered.load()) limit = std::min(limit, left_until(*first_output));
    return std::max(limit, milliseconds(1));
  };
  const auto first_read = read_limit();
  auto agent = new_agent(client, std::chrono::duration_cast<http::Duration>(left_until(overall)),
                         first_read == milliseconds::max()
                             ? http::kYear
                             : std::chrono::duration_cast<http::Duration>(first_read));
  if (!agent) return std::unexpected(failure_of(FailureKind::transport, "connection failed"));
  auto req = post_request(client, config, codex_responses_url(config.base_url), "text/event-stream",
                          true, std::move(*redacted));
  auto answer = agent->send(std::move(req));
  if (!answer) {
    const bool timed_out = io_timed_out(answer.error()) && Clock::now() >= attempt_deadline;
    return std::unexpected(timed_out ? failure_of(FailureKind::timeout)
                                     : failure_of(FailureKind::transport, "connection failed"));
  }
  if (answer->status() >= 400) return std::unexpected(status_failure(client, *answer));
  std::uint64_t total = 0;
  std::array<char, 8192> buf{};
  for (;;) {
    if (cancel.load()) return std::unexpected(failure_of(FailureKind::cancelled));
    const auto now = Clock::now();
    if (now >= overall) return std::unexpected(failure_of(FailureKind::timeout));
    const bool waiting_first = first_output && !delivered.load();
    if (waiting_first && now >= *first_output)
      return std::unexpected(failure_of(FailureKind::timeout));
    const auto limit = read_limit();
    answer->body().set_read_timeout(limit == milliseconds::max()
                                        ? http::kYear
                                        : std::chrono::duration_cast<http::Duration>(limit));
    auto n = answer->body().read(buf);
    if (!n) {
      if (!io_timed_out(n.error()))
        return std::unexpected(failure_of(FailureKind::transport, "read failed"));
      const auto at = Clock::now();
      if (at >= overall) return std::unexpected(failure_of(FailureKind::timeout));
      if (waiting_first && at >= *first_output)
        return std::unexpected(failure_of(FailureKind::timeout));
      return std::unexpected(failure_of(FailureKind::transport, "read timed out"));
    }
    if (*n == 0) return StreamOutcome{total, attempt};
    total += *n;
    if (total > client.size_budget) return std::unexpected(failure_of(FailureKind::too_large));
    if (auto sent = sink(std::string_view(buf.data(), *n)); !sent)
      return std::unexpected(sent.error());
  }
}

}  // namespace

CodexUpstreamConfig CodexUpstreamClient::current_credential() const {
  std::lock_guard lock(mu_);
  return last_config_ ? *last_config_ : source;
}

void CodexUpstreamClient::remember_config(const CodexUpstreamConfig& config) {
  std::lock_guard lock(mu_);
  last_config_ = config;
}

void remember_codex_credential(CodexCredentialCache& cache, const CodexUpstreamClient& client) {
  auto current = client.current_credential();
  std::lock_guard lock(cache.mu);
  cache.credential = std::move(current);
}

CodexUpstreamConfig reconcile_cached_credential(CodexCredentialCache& cache,
                                                CodexUpstreamConfig resolved) {
  std::optional<CodexUpstreamConfig> cached;
  {
    std::lock_guard lock(cache.mu);
    cached = std::exchange(cache.credential, std::nullopt);
  }
  if (!cached) return resolved;
  const bool same_account = cached->base_url == resolved.base_url &&
                            cached->account_id == resolved.account_id &&
                            cached->extra_headers == resolved.extra_headers;
  if (same_account &&
      codex_credentials::prefer_cached_authorization(resolved.authorization, cached->authorization))
    return std::move(*cached);
  std::lock_guard lock(cache.mu);
  if (!cache.credential) cache.credential = std::move(cached);
  return resolved;
}

CredentialLease::~CredentialLease() {
  if (!cache_) return;
  std::lock_guard lock(cache_->mu);
  if (!cache_->credential) cache_->credential = std::move(config_);
}

std::string resolve_version(const CodexUpstreamClient& client, const CodexUpstreamConfig& config) {
  if (config.version) return *config.version;
  if (config.dynamic_version && client.version_resolver) {
    auto v = client.version_resolver(false);
    if (!v.empty()) return v;
  }
  return std::string(kDefaultVersion);
}

CodexRelayClient relay_client_of(const CodexUpstreamClient& client,
                                 const CodexUpstreamConfig& config) {
  CodexRelayClient r;
  r.base_url = config.base_url;
  r.authorization = config.authorization;
  if (config.account_id) r.extra_headers.emplace_back("ChatGPT-Account-ID", *config.account_id);
  for (const auto& h : config.extra_headers) r.extra_headers.push_back(h);
  r.version = resolve_version(client, config);
  r.session_id = client.session_id;
  r.connect_timeout = client.connect_timeout;
  r.read_timeout = client.read_timeout.value_or(milliseconds(0));
  r.sockets = client.sockets;
  return r;
}

common::Result<std::string, UpstreamError> redact_upstream_request(
    const CodexUpstreamClient& client, std::string body, std::string_view authorization) {
  if (!client.redaction) return body;
  remember_credential(*client.redaction, authorization);
  auto out = redact_request_body(std::move(body), client.redaction);
  if (!out) {
    const bool broken = out.error().text.find("unavailable") != std::string::npos;
    return std::unexpected(
        failure_of(FailureKind::transport, broken ? "secret redaction unavailable"
                                                  : "invalid request for secret redaction"));
  }
  return std::move(*out);
}

milliseconds backoff_delay(const CodexUpstreamClient& client, std::uint32_t attempt) {
  const std::uint32_t k = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
  const double d = std::min<double>(static_cast<double>(client.backoff_base.count()) * (1u << k),
                                    static_cast<double>(client.backoff_max.count()));
  std::uint32_t raw = 0;
  double r = 0.5;
  if (::getrandom(&raw, sizeof raw, 0) == static_cast<ssize_t>(sizeof raw))
    r = std::clamp(raw / 4294967295.0, 0.0, 1.0);
  return milliseconds(static_cast<std::int64_t>(d - d * 0.5 * r));
}

bool sleep_unless_cancelled(milliseconds delay, const std::atomic<bool>& cancel) {
  const auto until = Clock::now() + delay;
  for (;;) {
    if (cancel.load()) return false;
    const auto left = left_until(until);
    if (left.count() == 0) break;
    std::this_thread::sleep_for(std::min(left, milliseconds(25)));
  }
  return !cancel.load();
}

common::Result<StreamOutcome, UpstreamError> post_responses_stream(
    CodexUpstreamClient& client, std::string_view body, const std::atomic<bool>& cancel,
    const UpstreamChunkSink& sink, const std::atomic<bool>& delivered,
    const AttemptStart& started) {
  if (cancel.load()) return std::unexpected(failure_of(FailureKind::cancelled));
  CodexUpstreamConfig config = client.source;
  const auto overall = Clock::now() + client.deadline;
  // Every attempt sends the same version unless the backend's answer makes it refresh.
  if (config.dynamic_version) config.version = resolve_version(client, config);
  std::uint32_t attempt = 0;
  milliseconds slept{0};
  bool version_refreshed = false, credential_renewed = false;
  for (;;) {
    if (cancel.load()) return std::unexpected(failure_of(FailureKind::cancelled));
    client.remember_config(config);
    ++attempt;
    if (started) started(attempt);
    auto done = attempt_once(client, config, body, attempt, overall, cancel, sink, delivered);
    if (done) return done;
    const UpstreamError failure = std::move(done.error());
    const bool quiet = !delivered.load() && !cancel.load();

    // The backend no longer knows the model under this version: ask for a newer one once.
    if (config.dynamic_version && !version_refreshed && quiet &&
        left_until(overall) > std::chrono::seconds(5) && failure.kind == FailureKind::status &&
        failure.status.model_not_found && client.version_resolver) {
      version_refreshed = true;
      auto fresh = client.version_resolver(true);
      if (cancel.load()) return std::unexpected(failure_of(FailureKind::cancelled));
      if (Clock::now() < overall && !delivered.load() && !fresh.empty() &&
          config.version != fresh) {
        observe(client, failure, attempt, attempt + 1, milliseconds(0));
        config.version = std::move(fresh);
        continue;
      }
    }
    // A rejected subscription token is renewed once, and the request sent again at once.
    if (!credential_renewed && quiet && Clock::now() < overall &&
        failure.kind == FailureKind::status && failure.status.status == 401 && client.recover) {
      if (auto renewed = client.recover(config)) {
        if (!*renewed)
          return std::unexpected(failure_of(FailureKind::credentials, renewed->error().message()));
        auto next = std::move(**renewed);
        if (next.dynamic_version) next.version = config.version;
        if (next.dynamic_version && !next.version) next.version = resolve_version(client, next);
        config = std::move(next);
        credential_renewed = true;
        continue;
      }
    }
    const std::uint32_t limit = attempt_limit(client, failure);
    std::optional<milliseconds> delay;
    if (!delivered.load() && retryable(failure) && attempt < limit && Clock::now() < overall) {
      const milliseconds d = failure.kind == FailureKind::status && failure.status.retry_after
                                 ? std::min(*failure.status.retry_after, client.backoff_max)
                                 : backoff_delay(client, attempt);
      if (slept + d <= client.backoff_budget) delay = d;
    }
    observe(client, failure, attempt, limit, delay);
    if (!delay) return std::unexpected(failure);
    slept += *delay;
    if (!sleep_unless_cancelled(*delay, cancel))
      return std::unexpected(failure_of(FailureKind::cancelled));
  }
}

common::Result<messages_api::CompactResponse, UpstreamError> post_responses_json(
    const CodexUpstreamClient& client, std::string_view body, const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(failure_of(FailureKind::cancelled));
  const CodexUpstreamConfig config = client.source;
  auto redacted = redact_upstream_request(client, std::string(body), config.authorization);
  if (!redacted) return std::unexpected(redacted.error());
  auto agent = new_agent(client, http::kYear,
                         client.read_timeout
                             ? std::chrono::duration_cast<http::Duration>(*client.read_timeout)
                             : http::kYear);
  if (!agent) return std::unexpected(failure_of(FailureKind::transport, "connection failed"));
  auto req = post_request(client, config, codex_responses_url(config.base_url) + "/compact",
                          "application/json", false, std::move(*redacted));
  auto answer = agent->send(std::move(req));
  if (!answer) return std::unexpected(failure_of(FailureKind::transport, "connection failed"));
  if (answer->status() >= 400) return std::unexpected(status_failure(client, *answer));
  std::string text;
  std::array<char, 8192> buf{};
  for (;;) {
    auto n = answer->body().read(buf);
    if (!n) return std::unexpected(failure_of(FailureKind::transport, "read failed"));
    if (*n == 0) break;
    if (text.size() + *n > client.size_budget)
      return std::unexpected(failure_of(FailureKind::too_large));
    text.append(buf.data(), *n);
  }
  auto parsed = messages_api::parse_compact_response(text);
  if (!parsed) return std::unexpected(failure_of(FailureKind::compact_malformed));
  return std::move(*parsed);
}

}  // namespace dorv::codex_bridge
