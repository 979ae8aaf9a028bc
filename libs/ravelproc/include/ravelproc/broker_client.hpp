#pragma once
// The client side of the process broker: how a client reaches a daemon (straight to its
// endpoint, through the broker's greeting and a hand-off, or through the greeting and a fresh
// connection to the daemon's backend endpoint), framed request/response exchange, the endpoint
// probe a daemon answers, and local-socket endpoints (the named pipes of other platforms).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include "common/error.hpp"

#include "ravelproc/broker_messages.hpp"
#include "ravelproc/frame.hpp"
#include "ravelproc/registry.hpp"
#include "ravelproc/stream.hpp"

namespace ravelproc::broker {

// ---- local sockets ----

// Connects to the local socket named by `name` (bare, with the \\.\pipe\ prefix, or an absolute
// socket path). The peer must run as this user.
common::Result<FdStream, common::IoError> open_pipe(std::string_view name);

// A listening local socket in an owner-only folder; accepted peers must run as this user.
class LocalListener {
 public:
  static common::Result<LocalListener, common::IoError> bind(std::string_view name);
  // Binds the local socket of a daemon endpoint.
  static common::Result<LocalListener, common::IoError> bind_endpoint(
      const registry::EndpointSerde& endpoint);
  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&&) noexcept = default;
  ~LocalListener();
  common::Result<FdStream, common::IoError> accept();
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  LocalListener() = default;
  Fd fd_;
  std::string path_;
};

// ---- settings and identity ----

struct DisableSetting {
  enum class State { NotSet, Disabled, Other } state = State::NotSet;
  std::string value;
};
DisableSetting read_disable_setting();
// 16 lower-case hex characters: the first 8 bytes of BLAKE3(user identity).
common::Result<std::string> user_sid_hash();
std::chrono::nanoseconds client_timeout();

// ---- connecting ----

struct BrokerConnectOptions {
  std::chrono::nanoseconds handoff_timeout = std::chrono::seconds(2);
  std::string broker_pipe;
  std::string service_name;
  std::string client_version;
  std::string direct_version;
  std::string extra_text;
  std::string sdk_name = "ravelproc";
  std::string sdk_version = "4.10.21";
  std::optional<std::string> direct_pipe;
  std::uint64_t extra_number = 0;
  bool request_handoff = false;
};

enum class Route { Direct, Backend, HandedOff };

struct BrokerConnection {
  std::shared_ptr<FdStream> pipe;
  Route route = Route::Direct;
  std::optional<Negotiated> negotiated;
};

struct BrokerClientError {
  enum class Kind {
    Io,
    BackendConnect,
    Framing,
    DecodeFrame,
    DecodePayload,
    UnexpectedFrame,
    MissingResult,
    Refused,
    NoBackendPipe,
    Disabled,
    InvalidDisableValue,
  } kind;
  common::IoError io{};
  std::optional<frame_v1::FrameError> framing;
  wire::DecodeError decode{};
  std::string text;  // UnexpectedFrame text, Refused reason, InvalidDisableValue value
  std::uint64_t retry_after_ms = 0;
  std::int32_t code = 0;
  std::string message() const;
};

class BrokerClient {
 public:
  explicit BrokerClient(BrokerConnection conn);
  Route route() const { return conn_.route; }
  const std::optional<Negotiated>& negotiated() const { return conn_.negotiated; }

  struct RequestError {
    enum class Kind {
      Framing,
      DecodeFrame,
      RequestIdMismatch,
      PayloadProtocolMismatch,
      UnexpectedKind
    } kind;
    std::optional<frame_v1::FrameError> framing;
    wire::DecodeError decode{};
    std::uint64_t expected = 0, got = 0;
    std::string message() const;
  };
  // One framed request, one framed response, with request-id checking.
  common::Result<Frame, RequestError> request(std::uint32_t payload_protocol, std::string payload);
  std::uint64_t next_request_id() const { return next_id_; }
  void set_next_request_id(std::uint64_t id) { next_id_ = id; }

 private:
  BrokerConnection conn_;
  std::unique_ptr<BufferedReader> reader_;
  std::uint64_t next_id_ = 1;
};

common::Result<BrokerConnection, BrokerClientError> connect(const BrokerConnectOptions& options);
common::Result<BrokerClient, BrokerClientError> connect_client(const BrokerConnectOptions& options);

// The reply payload of one request, or nullopt on any failure.
std::optional<std::string> exchange_payload(BrokerClient& client, std::uint32_t payload_protocol,
                                            std::string payload);

// ---- endpoint probe (daemon side) ----

struct EndpointProbeRequest {
  std::string nonce;  // 32 bytes
  std::uint64_t request_id = 0;
  std::string traceparent, tracestate;
};

struct EndpointProbeError {
  enum class Kind { Framing, DecodeFrame, EncodeFrame, UnexpectedFrame, MalformedPayload } kind;
  std::optional<frame_v1::FrameError> framing;
  std::string text;
  std::string message() const;
};

common::Result<EndpointProbeRequest, EndpointProbeError> parse_probe_request(const Frame& frame);
Frame build_probe_response(const EndpointProbeRequest& probe,
                           const registry::DaemonProcessSerde& record);

// What a daemon's endpoint makes of the bytes buffered on a connection.
struct BackendEndpointConfig {
  std::vector<std::uint32_t> served_protocols;  // the daemon serves 0x7C4C
  registry::DaemonProcessSerde identity;
};
struct BackendEndpointError {
  enum class Kind {
    Framing,
    MalformedProbe,
    UnexpectedFirstPartyFrame,
    UnservedPayloadProtocol
  } kind;
  std::optional<frame_v1::FrameError> framing;
  std::optional<EndpointProbeError> probe;
  std::uint32_t payload_protocol = 0;
  std::string message() const;
};
struct BackendInput {
  enum class Kind { NeedMore, Legacy, ProbeAnswered, FrameToServe } kind = Kind::NeedMore;
  std::string probe_response;  // encoded frame, for ProbeAnswered
  Frame frame;                 // FrameToServe
  std::size_t consumed = 0;
};
common::Result<BackendInput, BackendEndpointError> classify_backend_input(
    std::string_view buffered, const BackendEndpointConfig& config);

}  // namespace ravelproc::broker
