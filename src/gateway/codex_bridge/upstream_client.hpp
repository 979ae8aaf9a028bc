#pragma once
// The streamed Responses call of the Codex upstream client: the agent's turn sent to the Codex
// backend's "/responses" route with the fixed header set, each chunk of the answer handed to a
// sink as read. While nothing has reached the client the call tries again by itself: transient
// failures with a jittered backoff inside a budget, one renewal of a rejected subscription
// credential, one refresh of the client version when the backend no longer knows the model.
// Every attempt builds its own HTTP agent (no reuse, no redirects: the request carries the token).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/redaction.hpp"
#include "gateway/codex_bridge/relay_calls.hpp"
#include "gateway/messages_api/tool_schema.hpp"
#include "vantor_api/http.hpp"

namespace dorv::codex_bridge {

// The configuration of one upstream request.
struct CodexUpstreamConfig {
  std::string base_url;
  std::string authorization;  // the whole `Authorization` value
  std::vector<std::pair<std::string, std::string>> extra_headers;  // after the fixed ones
  std::optional<std::string> version;                              // else resolved per request
  std::optional<std::string> account_id;                           // ChatGPT-Account-ID
  // Without `version`: ask the client's resolver rather than use the built-in default.
  bool dynamic_version = false;
};

// After the backend rejected the configuration's token with 401: none when the source cannot be
// renewed, the renewed configuration of the same account, or the credentials failure's text.
using CredentialRecovery =
    std::function<std::optional<common::Result<CodexUpstreamConfig>>(const CodexUpstreamConfig&)>;
using VersionResolver = std::function<std::string(bool force_refresh)>;
// (failed attempt, attempt number, attempt limit, the delay before the next one or none).
using AttemptObserver = std::function<void(const UpstreamError&, std::uint32_t, std::uint32_t,
                                           std::optional<std::chrono::milliseconds>)>;

struct CodexUpstreamClient {
  std::string session_id;  // session-id, thread-id and x-client-request-id
  CodexUpstreamConfig source;
  CredentialRecovery recover;  // empty: a fixed source, never renewed
  std::chrono::milliseconds connect_timeout{30'000};
  std::optional<std::chrono::milliseconds> read_timeout;  // per read; none: no limit
  std::chrono::milliseconds deadline{3'600'000};          // one streaming call, from its start
  std::chrono::milliseconds backoff_base{500};
  std::chrono::milliseconds backoff_max{8'000};  // also caps Retry-After
  std::chrono::milliseconds backoff_budget{30'000};
  // How long an attempt may take while nothing has been delivered downstream.
  std::optional<std::chrono::milliseconds> first_output_deadline;
  std::uint64_t size_budget = 67'108'864;  // body bytes of one streamed attempt
  std::uint32_t transient_attempts = 4;
  std::uint32_t unknown_attempts = 2;
  VersionResolver version_resolver;
  AttemptObserver attempt_observer;
  std::shared_ptr<vantor_api::http::SocketWatch> sockets;
  // Rewrites request bodies; the access token of each attempt joins its always-redacted strings.
  RedactionSession* redaction = nullptr;

  // The configuration of the latest request, a renewed credential too; else the source's.
  CodexUpstreamConfig current_credential() const;
  void remember_config(const CodexUpstreamConfig& config);

 private:
  mutable std::mutex mu_;  // guards only last_config_
  std::optional<CodexUpstreamConfig> last_config_;
};

// The latest Codex credential of a gateway, shared by its requests: a token renewed during one
// request serves the next instead of being renewed again. It holds a secret: never logged.
struct CodexCredentialCache {
  std::mutex mu;
  std::optional<CodexUpstreamConfig> credential;
};
// The client's current credential replaces the cache's content.
void remember_codex_credential(CodexCredentialCache& cache, const CodexUpstreamClient& client);
// The configuration a request uses: the cached one, taken out of the cache, when it is of the same
// upstream and account as `resolved` and its token is the newer; otherwise `resolved`, and the
// cached one goes back unless another request filled the cache meanwhile.
CodexUpstreamConfig reconcile_cached_credential(CodexCredentialCache& cache,
                                                CodexUpstreamConfig resolved);

// The credential one request took from the cache (or resolved): when the request is done it goes
// back, unless the cache was filled meanwhile (by a renewal, or by another request).
class CredentialLease {
 public:
  CredentialLease(std::shared_ptr<CodexCredentialCache> cache, CodexUpstreamConfig config)
      : cache_(std::move(cache)), config_(std::move(config)) {}
  ~CredentialLease();
  CredentialLease(const CredentialLease&) = delete;
  CredentialLease& operator=(const CredentialLease&) = delete;

 private:
  std::shared_ptr<CodexCredentialCache> cache_;
  CodexUpstreamConfig config_;
};

// The version a request sends: the configuration's, else the resolver's with a dynamic version,
// else the built-in default.
std::string resolve_version(const CodexUpstreamClient& client, const CodexUpstreamConfig& config);
// The relay calls' view of a configuration: its account id first among the extra headers.
CodexRelayClient relay_client_of(const CodexUpstreamClient& client,
                                 const CodexUpstreamConfig& config);

// The bytes to send: unchanged without a session or when nothing was replaced. Transport
// "secret redaction unavailable" or "invalid request for secret redaction" otherwise.
common::Result<std::string, UpstreamError> redact_upstream_request(
    const CodexUpstreamClient& client, std::string body, std::string_view authorization);

// Between half and all of base x 2^(attempt - 1), at most the cap.
std::chrono::milliseconds backoff_delay(const CodexUpstreamClient& client, std::uint32_t attempt);
// Sleeps in slices of at most 25 ms; false when `cancel` was found set.
bool sleep_unless_cancelled(std::chrono::milliseconds delay, const std::atomic<bool>& cancel);

struct StreamOutcome {
  std::uint64_t bytes = 0;     // body bytes of the successful attempt
  std::uint32_t attempts = 0;  // its number, from 1
};
// Told of the number of each attempt before it is sent, so a reader of the chunks starts every
// attempt afresh.
using AttemptStart = std::function<void(std::uint32_t attempt)>;
// `sink` is given each chunk (1 to 8192 bytes) of every attempt; it sets `delivered` once it has
// written anything to the downstream client, after which no further attempt is made.
common::Result<StreamOutcome, UpstreamError> post_responses_stream(
    CodexUpstreamClient& client, std::string_view body, const std::atomic<bool>& cancel,
    const UpstreamChunkSink& sink, const std::atomic<bool>& delivered,
    const AttemptStart& started = {});

// The gateway's own context compaction: the body (redacted) posted once to the compact route
// without the Responses beta, the answer parsed into its output items. A failure status is
// classified; an answer over the size budget is too large, one that does not parse malformed.
// The configuration in use is not recorded.
common::Result<messages_api::CompactResponse, UpstreamError> post_responses_json(
    const CodexUpstreamClient& client, std::string_view body, const std::atomic<bool>& cancel);

}  // namespace dorv::codex_bridge
