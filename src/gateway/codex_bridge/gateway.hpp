#pragma once
// One instance of the local model gateway: its options, start on 127.0.0.1 over the shared HTTP
// core, and shutdown. Each request carries one answer and its connection closes after it. The
// router checks the declared body size before the token, the token in the instance's mode, and
// answers the routes it serves; a route whose road is not in this build says so.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/fuse.hpp"
#include "gateway/codex_bridge/request_log.hpp"

namespace dorv::codex_bridge {

struct UnifiedGatewayConfig;
class UpstreamSocketRegistry;
struct CodexCredentialCache;

// The Messages API credential the `serve` command holds for its clients: an API key, or a bearer
// token.
struct ClaudeCredential {
  bool bearer = false;
  std::string value;
};
class ClaudeCredentialSource {
 public:
  virtual ~ClaudeCredentialSource() = default;
  virtual common::Result<ClaudeCredential> credential() = 0;
};

struct GatewayOptions {
  std::vector<std::string> allowed_models;
  std::optional<std::string> served_model;
  std::optional<std::string> served_model_effort;  // read only with served_model
  std::optional<std::string> catalog_model_id;
  std::optional<std::string> client_token;
  std::optional<std::filesystem::path> request_log_path;
  std::optional<std::string> codex_upstream_base_url;
  std::chrono::milliseconds head_timeout{5'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds upstream_read_timeout{300'000};
  std::chrono::milliseconds upstream_call_timeout{300'000};
  std::shared_ptr<std::atomic<std::uint64_t>> session_counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> ingress_counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t max_body_bytes = 33'554'432;
  std::uint64_t max_head_bytes = 32'768;
  std::uint64_t conversation_limit = 32;
  // Client connections served at once (0 counts as 1); the rest wait to be admitted.
  std::uint64_t connection_limit = 2;
  std::uint64_t request_log_cap = kRequestLogCap;
  std::uint16_t listen_port = 0;
  bool client_token_mode = false;
  // Its presence makes this instance the unified gateway; copies share it.
  std::shared_ptr<const UnifiedGatewayConfig> unified_config;
  std::shared_ptr<ClaudeCredentialSource> claude_credential_source;
  // The running gateway's upstream sockets (made at start; copies share it).
  std::shared_ptr<UpstreamSocketRegistry> upstream_sockets;
  // The latest Codex credential, reused by later requests (made at start when unset; copies
  // share it).
  std::shared_ptr<CodexCredentialCache> codex_credential_cache;
};

GatewayOptions set_claude_credential_source(GatewayOptions options,
                                            std::shared_ptr<ClaudeCredentialSource> source);

// Replaces the unified-gateway configuration (an earlier one is dropped).
GatewayOptions set_unified_upstreams(GatewayOptions options, UnifiedGatewayConfig config);
// The Codex backend of every Codex call, which then carries a fixed placeholder credential.
GatewayOptions set_codex_upstream_base_url(GatewayOptions options, std::string base_url);

// The defaults, with the request log in <state>/sessions/<pid>__<start>/bridge.jsonl.
GatewayOptions new_gateway_options();

enum class BridgeErrorKind : std::uint8_t {
  bind_failed,
  credentials_failed,
  worker_start_failed,
  worker_panicked,
  invalid_client_token,
};
struct BridgeError {
  BridgeErrorKind kind;
  std::string cause;
  std::string message() const;
};

// The serve command's listener: a client token of at least 32 printable non-space ASCII bytes.
common::Result<GatewayOptions, BridgeError> set_serve_listener(GatewayOptions options,
                                                               std::uint16_t port,
                                                               std::string client_token);

// 32 (token) or 16 (instance id) bytes of the system's random source, URL-safe base64 unpadded.
common::Result<std::string, BridgeError> random_token(std::size_t bytes);
std::string base64url_unpadded(std::string_view bytes);

// What the connections of one running gateway share.
struct GatewayState;

class GatewayHandle {
 public:
  ~GatewayHandle();
  GatewayHandle(const GatewayHandle&) = delete;
  GatewayHandle& operator=(const GatewayHandle&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }
  // Stops accepting, cuts every connection, waits for their threads, flushes the request log and
  // names it on standard error when an event asked for that. A second call does nothing.
  common::Result<void, BridgeError> shutdown();
  // Every later update of the usage totals goes to `publisher` (the launch's status line).
  void attach_usage_publisher(std::function<void(const StatusUsage&)> publisher);
  // Every later effort a request asks for (level text, sub-agent flag) goes to `publisher`.
  void attach_effort_publisher(std::function<void(std::string_view, bool)> publisher);

 private:
  friend common::Result<std::unique_ptr<GatewayHandle>, BridgeError> start_gateway(
      GatewayOptions options);
  GatewayHandle() = default;
  std::shared_ptr<GatewayState> state_;
  std::unique_ptr<http_server::Server> server_;
  std::string base_url_;
  std::string token_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

common::Result<std::unique_ptr<GatewayHandle>, BridgeError> start_gateway(GatewayOptions options);

}  // namespace dorv::codex_bridge
