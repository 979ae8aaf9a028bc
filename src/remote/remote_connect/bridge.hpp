#pragma once
// The model proxy bridge: a loopback HTTP endpoint for the agent a remote session launched here,
// whose model requests travel as binary frames over the session's own WebSocket to the service,
// and whose answers stream back as chunked responses. Only same-user peers with the session's
// token are served; bodies are capped at 2 MiB.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/http_server/server.hpp"
#include "remote/remote_connect/proxy_context.hpp"
#include "runner/runner/forwarders.hpp"

namespace dorv::remote_connect::bridge {

inline constexpr std::size_t kOutboundFrames = 64;
inline constexpr std::size_t kMaxChunk = 65536;
inline constexpr std::size_t kMaxBody = 2 * 1024 * 1024;
inline constexpr std::string_view kPrefix = "/api/proxy/v1/";

struct ProxyEvent {
  enum class Kind : std::uint8_t { head, body, end };
  Kind kind = Kind::end;
  std::uint16_t status = 0;
  std::string content_type;
  std::string bytes;
};

struct PendingTable {
  std::mutex mu;
  std::map<std::uint32_t, runner::Pipe<ProxyEvent>::Sender> entries;
};

struct Outbound {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool receiver = true;
};

struct BridgeShared {
  std::shared_ptr<Outbound> out = std::make_shared<Outbound>();
  std::string token;
  std::shared_ptr<PendingTable> table = std::make_shared<PendingTable>();
  std::atomic<bool> shutdown{false};
  std::atomic<std::uint32_t> next_id{1};
};

class ModelBridge {
 public:
  ModelBridge(std::shared_ptr<BridgeShared> shared, std::unique_ptr<http_server::Server> server)
      : shared_(std::move(shared)), server_(std::move(server)) {}
  ModelBridge(const ModelBridge&) = delete;
  ModelBridge& operator=(const ModelBridge&) = delete;
  ~ModelBridge();
  std::uint16_t port() const { return server_->port(); }
  PendingTable& table() { return *shared_->table; }
  // The next frame for the service, without waiting.
  std::optional<std::string> take_frame();
  const std::shared_ptr<BridgeShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<BridgeShared> shared_;
  std::unique_ptr<http_server::Server> server_;
};

struct NotOffered {};
using Started = std::variant<std::unique_ptr<ModelBridge>, NotOffered, common::Error>;

// A hello offering proxy channel 2 opens the endpoint and points the context at it.
Started start_model_bridge(const nlohmann::json& hello, RemoteProxyContext& context);
// One binary message whose first byte is 2, handed to the request it answers.
common::Result<void> route_proxy_frame(PendingTable& table, std::string_view frame);
// The connection is gone: waiting requests fail, queued frames are dropped; new requests are
// still served once it is back.
void abort_pending(ModelBridge& bridge);

// A frame: 2, the channel id big-endian, the kind, the payload.
std::string proxy_frame(std::uint32_t id, std::uint8_t kind, std::string_view payload);
// Equal length and every byte compared, whatever the first difference.
bool same_secret(std::string_view a, std::string_view b);
// The compact JSON error answer of the bridge for a status.
std::string error_body(std::uint16_t status);

}  // namespace dorv::remote_connect::bridge
