/*
 * Connects a client to a backend through a broker over local sockets, then exchanges framed
 * requests with it, and also holds the backend's side of the first exchange. connect() tries a
 * direct pipe, then a hello to the broker, and after that either keeps the broker connection as a
 * handed-off one or dials the backend pipe the broker named. BrokerClient owns the resulting
 * connection and runs one request at a time on it. On the serving side, classify_backend_input()
 * inspects buffered bytes and prepares the answer to endpoint probes. Broker steps that could
 * block run under a deadline on a detached thread.
 */
#include "ravelproc/broker_client.hpp"
#include "common/error.hpp"
#include "common/thread_name.hpp"

#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "common/env.hpp"
#include "platform/local_socket.hpp"
#include "ravelproc/blake3.hpp"
#include "ravelproc/env.hpp"
#include "ravelproc/host.hpp"
#include "ravelproc/naming.hpp"

namespace ravelproc::broker {

namespace {

BrokerClientError unexpected_frame(const char* text) {
  BrokerClientError e{BrokerClientError::Kind::UnexpectedFrame};
  e.text = text;
  return e;
}

// Write failures are wrapped in a FrameError of kind Io and reported through here too, so Kind::Io
// on the outer error is left for a failed connection or an expired deadline.
BrokerClientError framing_error(frame_v1::FrameError fe) {
  BrokerClientError e{BrokerClientError::Kind::Framing};
  e.framing = std::move(fe);
  return e;
}

// The broker connection travels with the negotiated result because a handoff continues on that
// same connection.
struct HelloOutcome {
  std::shared_ptr<FdStream> pipe;
  Negotiated negotiated;
};

// Runs on the run_bounded() thread, so it takes the encoded hello by value. A refusal is a
// well-formed reply and comes back as an error carrying the reason, the retry delay and the
// normalized code.
common::Result<HelloOutcome, BrokerClientError> control_plane_hello(const std::string& broker_pipe,
                                                                    std::string hello) {
  auto p = open_pipe(broker_pipe);
  if (!p) {
    BrokerClientError e{BrokerClientError::Kind::Io};
    e.io = p.error();
    return std::unexpected(e);
  }
  auto pipe = std::make_shared<FdStream>(std::move(*p));
  auto enc = frame_v1::encode_frame(request_frame(kProtocolControlPlane, std::move(hello), 1));
  if (!enc) return std::unexpected(framing_error(enc.error()));
  if (auto w = write_all(*pipe, enc->data(), enc->size()); !w) {
    frame_v1::FrameError fe{frame_v1::FrameError::Kind::Io};
    fe.io = w.error();
    return std::unexpected(framing_error(fe));
  }
  auto body = frame_v1::read_frame(*pipe, frame_v1::MAX_FRAME_BODY);
  if (!body) return std::unexpected(framing_error(body.error()));
  auto f = Frame::decode(*body);
  if (!f) {
    BrokerClientError e{BrokerClientError::Kind::DecodeFrame};
    e.decode = f.error();
    return std::unexpected(e);
  }
  // The envelope is checked before the payload is decoded, since bytes of another protocol or a
  // compressed payload must not be parsed as a HelloReply.
  if (f->envelope_version != 1)
    return std::unexpected(unexpected_frame("envelope_version is not v1"));
  if (f->kind != int(FrameKind::Response))
    return std::unexpected(unexpected_frame("kind is not RESPONSE"));
  if (f->payload_protocol != kProtocolControlPlane) {
    return std::unexpected(unexpected_frame("payload_protocol is not control-plane"));
  }
  if (f->payload_encoding != 0) return std::unexpected(unexpected_frame("payload is compressed"));
  auto reply = HelloReply::decode(f->payload);
  if (!reply) {
    BrokerClientError e{BrokerClientError::Kind::DecodePayload};
    e.decode = reply.error();
    return std::unexpected(e);
  }
  if (auto* rf = std::get_if<Refused>(&reply->result)) {
    BrokerClientError e{BrokerClientError::Kind::Refused};
    e.text = rf->reason;
    e.retry_after_ms = rf->retry_after_ms;
    e.code = normalize_refusal_code(rf->code);
    return std::unexpected(e);
  }
  if (auto* n = std::get_if<Negotiated>(&reply->result)) return HelloOutcome{pipe, std::move(*n)};
  return std::unexpected(BrokerClientError{BrokerClientError::Kind::MissingResult});
}

// Waits for the event that says the broker's connection now leads to the backend. connect() looks
// only at success or failure and drops the text, moving on to the backend pipe when this fails.
common::Result<void> await_handoff_ready(FdStream& pipe, const std::string& token) {
  auto body = frame_v1::read_frame(pipe, frame_v1::MAX_FRAME_BODY);
  if (!body) return common::fail(std::string("failed to read handoff-ready frame"));
  auto f = Frame::decode(*body);
  if (!f) return common::fail(std::string("failed to decode handoff-ready Frame"));
  if (f->envelope_version != 1) return common::fail(std::string("envelope_version is not v1"));
  if (f->kind != int(FrameKind::Event)) return common::fail(std::string("kind is not EVENT"));
  if (f->payload_protocol != kProtocolHandoff)
    return common::fail(std::string("payload_protocol is not handoff"));
  if (f->payload_encoding != 0) return common::fail(std::string("payload is compressed"));
  auto ack = HandoffAck::decode(f->payload);
  if (!ack)
    return common::fail(std::string("failed to decode handoff-ready HandoffAck payload"));
  // The echoed token ties the event to this negotiation, so an acknowledgement for another handoff
  // is not taken for ours.
  if (ack->token != token) {
    return common::fail(
        std::string("handoff-ready token echo does not match the negotiated token"));
  }
  if (!ack->accepted) return common::fail(std::string("broker relayed a refused handoff"));
  return {};
}

// Runs `fn` on a short-lived thread and waits at most `limit` for its result. On a timeout the
// thread finishes alone and its result (with any connection it holds) is dropped.
template <class T, class F>
std::optional<T> run_bounded(std::chrono::nanoseconds limit, F fn) {
  // The promise is shared because the detached thread may outlive this call and still has to store
  // its result somewhere valid. For the same reason fn must own what it uses and not refer to the
  // caller's locals.
  auto prom = std::make_shared<std::promise<T>>();
  auto fut = prom->get_future();
  try {
    std::thread([prom, fn = std::move(fn)]() mutable {
      common::set_thread_name("rv-broker-call");
      prom->set_value(fn());
    }).detach();
  } catch (...) {
    // Failing to start the thread gives the same empty result as a timeout, so callers handle both
    // alike.
    return std::nullopt;
  }
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

}  // namespace

// ---- local sockets ----

common::Result<FdStream, common::IoError> open_pipe(std::string_view name) {
  // Client and listener both map names through this function, so equal names lead to the same
  // socket path.
  auto path = naming::to_local_socket_name(name);
  if (!path) return std::unexpected(path.error());
  auto fd = platform::connect_local(*path);
  if (!fd) return std::unexpected(fd.error());
  return FdStream(std::move(*fd));
}

common::Result<LocalListener, common::IoError> LocalListener::bind(std::string_view name) {
  auto path = naming::to_local_socket_name(name);
  if (!path) return std::unexpected(path.error());
  std::filesystem::path p(*path);
  // The directory has to exist before the socket can be created in it. A bare name without a
  // parent skips this step.
  if (p.has_parent_path()) {
    if (auto d = env::ensure_private_directory(p.parent_path()); !d)
      return std::unexpected(d.error());
  }
  auto fd = platform::listen_local(*path);
  if (!fd) return std::unexpected(fd.error());
  LocalListener l;
  l.fd_ = std::move(*fd);
  // Kept for the destructor, which removes the socket file by this path.
  l.path_ = *path;
  return l;
}

common::Result<LocalListener, common::IoError> LocalListener::bind_endpoint(
    const registry::EndpointSerde& endpoint) {
  return bind(endpoint.path);
}

// Needs both a descriptor and a path, so an object that never finished binding does not remove a
// socket file that it did not create.
LocalListener::~LocalListener() {
  if (fd_ && !path_.empty()) ::unlink(path_.c_str());
}

common::Result<FdStream, common::IoError> LocalListener::accept() {
  auto fd = platform::accept_local(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  return FdStream(std::move(*fd));
}

// ---- settings ----

DisableSetting read_disable_setting() {
  auto v = env::read_text(env::kDisable);
  if (!v) return {};
  if (*v == "1") return {DisableSetting::State::Disabled, *v};
  return {DisableSetting::State::Other, *v};
}

// The first 16 hex digits stand for the first 8 bytes of the digest, so the result is a 64-bit
// shortening of the identity's hash and not the full 32 bytes.
common::Result<std::string> user_sid_hash() {
  auto id = host::user_identity();
  if (!id) return std::unexpected(id.error());
  auto d = blake3::hash(*id);
  std::string hex = blake3::to_hex(d);
  return hex.substr(0, 16);
}

// Limits the broker hello as a whole, from opening the pipe to reading the reply, with 30 seconds
// when the environment sets nothing. The handoff wait has its own limit in the connect options.
std::chrono::nanoseconds client_timeout() {
  return env::read_duration_ms(env::kBrokerClientTimeoutMs, std::chrono::seconds(30));
}

// ---- errors ----

std::string BrokerClientError::message() const {
  switch (kind) {
    case Kind::Io:
      return "broker I/O failed: " + io.message();
    case Kind::BackendConnect:
      return "failed to connect to the backend pipe: " + io.message();
    case Kind::Framing:
      return "broker framing failed: " + (framing ? framing->message() : std::string());
    case Kind::DecodeFrame:
      return "failed to decode broker reply Frame: " + decode.text;
    case Kind::DecodePayload:
      return "failed to decode broker HelloReply: " + decode.text;
    case Kind::UnexpectedFrame:
      return "unexpected broker reply: " + text;
    case Kind::MissingResult:
      return "broker HelloReply carried no result";
    case Kind::Refused:
      return "broker refused the client (code " + std::to_string(code) + ", retry after " +
             std::to_string(retry_after_ms) + " ms): " + text;
    case Kind::NoBackendPipe:
      return "broker negotiated no backend pipe";
    case Kind::Disabled:
      return "the process broker is disabled (RAVELPROC_DISABLE=1)";
    case Kind::InvalidDisableValue:
      return "invalid RAVELPROC_DISABLE value " + naming::quoted(text) +
             " (only \"1\" is accepted)";
  }
  return {};
}

std::string BrokerClient::RequestError::message() const {
  switch (kind) {
    case Kind::Framing:
      return framing ? framing->message() : std::string("framing failed");
    case Kind::DecodeFrame:
      return "failed to decode Frame body: " + decode.text;
    case Kind::RequestIdMismatch:
      return "response request_id " + std::to_string(got) + " does not match request " +
             std::to_string(expected);
    case Kind::PayloadProtocolMismatch:
      return "response payload_protocol " + std::to_string(got) + " does not match request " +
             std::to_string(expected);
    case Kind::UnexpectedKind:
      return "response frame kind " + std::to_string(got) + " is not RESPONSE";
  }
  return {};
}

std::string EndpointProbeError::message() const {
  switch (kind) {
    case Kind::Framing:
      return framing ? framing->message() : std::string();
    case Kind::DecodeFrame:
      return "failed to decode endpoint probe request Frame: " + text;
    case Kind::EncodeFrame:
      return "failed to encode endpoint probe response Frame: " + text;
    case Kind::UnexpectedFrame:
      return "unexpected endpoint probe request: " + text;
    case Kind::MalformedPayload:
      return "endpoint probe request payload is malformed: " + text;
  }
  return {};
}

// ---- connect ----

common::Result<BrokerConnection, BrokerClientError> connect(const BrokerConnectOptions& o) {
  // The direct pipe is used only when the versions are equal, since this route skips the
  // negotiation and returns no Negotiated value.
  if (o.direct_pipe && o.client_version == o.direct_version) {
    if (auto p = open_pipe(*o.direct_pipe)) {
      return BrokerConnection{std::make_shared<FdStream>(std::move(*p)), Route::Direct,
                              std::nullopt};
    }
  }
  Hello h;
  // Equal bounds offer exactly one protocol version, 1.
  h.min_protocol = 1;
  h.max_protocol = 1;
  h.service_name = o.service_name;
  h.client_version = o.client_version;
  h.field5 = o.extra_text;
  h.field6 = 1;
  h.field8 = "hello";
  h.client_pid = std::uint32_t(::getpid());
  h.sdk_name = o.sdk_name;
  h.sdk_version = o.sdk_version;
  h.field15 = o.extra_number;
  using Outcome = common::Result<HelloOutcome, BrokerClientError>;
  auto outcome =
      run_bounded<Outcome>(client_timeout(), [pipe = o.broker_pipe, hello = h.encode()]() mutable {
        return control_plane_hello(pipe, std::move(hello));
      });
  // Two layers are unpacked here: an empty optional means no answer within the deadline, while an
  // error inside it is the hello's own failure and is passed on as it is.
  if (!outcome) {
    BrokerClientError e{BrokerClientError::Kind::Io};
    e.io = common::IoError::custom(common::IoKind::TimedOut,
                                   "broker client round-trip did not complete within the deadline");
    return std::unexpected(e);
  }
  if (!*outcome) return std::unexpected(outcome->error());
  HelloOutcome hello = std::move(**outcome);
  const Negotiated& n = hello.negotiated;
  // All three conditions must hold: the caller asked for a handoff, bit 0 of server_capabilities
  // is set, and there is a token to compare with the echo.
  if (o.request_handoff && (n.server_capabilities & 1) && !n.handle_passed_token.empty()) {
    using HandOut = common::Result<std::shared_ptr<FdStream>>;
    auto handed = run_bounded<HandOut>(o.handoff_timeout,
                                       [pipe = hello.pipe, token = n.handle_passed_token]() {
                                         auto r = await_handoff_ready(*pipe, token);
                                         if (!r) return HandOut(std::unexpected(r.error()));
                                         return HandOut(pipe);
                                       });
    if (handed && *handed) return BrokerConnection{**handed, Route::HandedOff, n};
    hello.pipe.reset();  // given up; the failure only decides the route
  }
  // Drops this function's reference to the broker connection before the backend is dialled. After
  // a failed handoff it is already empty and the reset does nothing.
  hello.pipe.reset();
  // Also reached after a failed handoff, so a broker that offered a handoff but named no pipe ends
  // in this error.
  if (n.backend_pipe.empty())
    return std::unexpected(BrokerClientError{BrokerClientError::Kind::NoBackendPipe});
  auto backend = open_pipe(n.backend_pipe);
  if (!backend) {
    BrokerClientError e{BrokerClientError::Kind::BackendConnect};
    e.io = backend.error();
    return std::unexpected(e);
  }
  return BrokerConnection{std::make_shared<FdStream>(std::move(*backend)), Route::Backend, n};
}

// The gate in front of connect(): a disabled broker or an unrecognized setting fails before a
// socket is opened, the direct pipe included.
common::Result<BrokerClient, BrokerClientError> connect_client(
    const BrokerConnectOptions& options) {
  auto d = read_disable_setting();
  if (d.state == DisableSetting::State::Disabled)
    return std::unexpected(BrokerClientError{BrokerClientError::Kind::Disabled});
  if (d.state == DisableSetting::State::Other) {
    BrokerClientError e{BrokerClientError::Kind::InvalidDisableValue};
    e.text = d.value;
    return std::unexpected(e);
  }
  auto c = connect(options);
  if (!c) return std::unexpected(c.error());
  return BrokerClient(std::move(*c));
}

// The reader is built on the stream held by conn_, not on the moved-from parameter, so conn_ must
// be declared before reader_. The stream lives on the heap behind a shared pointer, so its address
// does not change when the connection is moved.
BrokerClient::BrokerClient(BrokerConnection conn)
    : conn_(std::move(conn)), reader_(std::make_unique<BufferedReader>(*conn_.pipe, 8192)) {}

// Sends one frame and takes the next incoming frame as its answer, so calls on one client must not
// overlap. A response is returned only if its id, its protocol and its kind all match, checked in
// that order.
common::Result<Frame, BrokerClient::RequestError> BrokerClient::request(
    std::uint32_t payload_protocol, std::string payload) {
  std::uint64_t id = next_id_;
  // Advances before anything can fail, so the id of a failed request is not used again by the next
  // one. The largest 64-bit value is followed by 1, which keeps 0 from being issued on
  // wrap-around.
  next_id_ = id == ~0ull ? 1 : id + 1;
  auto enc = frame_v1::encode_frame(request_frame(payload_protocol, std::move(payload), id));
  if (!enc) return std::unexpected(RequestError{RequestError::Kind::Framing, enc.error()});
  if (auto w = write_all(*conn_.pipe, enc->data(), enc->size()); !w) {
    frame_v1::FrameError fe{frame_v1::FrameError::Kind::Io};
    fe.io = w.error();
    return std::unexpected(RequestError{RequestError::Kind::Framing, fe});
  }
  // Reads must go through reader_, because it may already hold bytes taken from the pipe beyond
  // the previous frame; writes can go straight to the pipe.
  auto body = frame_v1::read_frame(*reader_, frame_v1::MAX_FRAME_BODY);
  if (!body) return std::unexpected(RequestError{RequestError::Kind::Framing, body.error()});
  auto f = Frame::decode(*body);
  if (!f) {
    RequestError e{RequestError::Kind::DecodeFrame};
    e.decode = f.error();
    return std::unexpected(e);
  }
  if (f->request_id != id) {
    RequestError e{RequestError::Kind::RequestIdMismatch};
    e.expected = id;
    e.got = f->request_id;
    return std::unexpected(e);
  }
  if (f->payload_protocol != payload_protocol) {
    RequestError e{RequestError::Kind::PayloadProtocolMismatch};
    e.expected = payload_protocol;
    e.got = f->payload_protocol;
    return std::unexpected(e);
  }
  if (f->kind != int(FrameKind::Response)) {
    RequestError e{RequestError::Kind::UnexpectedKind};
    // The field is unsigned, so a negative kind is sign-extended into it: -1 is reported as
    // 18446744073709551615.
    e.got = std::uint64_t(std::int64_t(f->kind));
    return std::unexpected(e);
  }
  return std::move(*f);
}

// For callers that need only the payload: every kind of request error becomes nullopt and the
// reason is lost.
std::optional<std::string> exchange_payload(BrokerClient& client, std::uint32_t payload_protocol,
                                            std::string payload) {
  auto r = client.request(payload_protocol, std::move(payload));
  if (!r) return std::nullopt;
  return std::move(r->payload);
}

// ---- probe ----

common::Result<EndpointProbeRequest, EndpointProbeError> parse_probe_request(const Frame& f) {
  auto bad = [](const char* t) {
    return std::unexpected(EndpointProbeError{EndpointProbeError::Kind::UnexpectedFrame, {}, t});
  };
  if (f.envelope_version != 1) return bad("envelope_version is not v1");
  if (f.kind != int(FrameKind::Request)) return bad("kind is not REQUEST");
  if (f.payload_protocol != kProtocolEndpointProbe)
    return bad("payload_protocol is not endpoint probe");
  if (f.payload_encoding != 0) return bad("payload is compressed");
  if (f.payload.size() != 32) {
    return std::unexpected(EndpointProbeError{
        EndpointProbeError::Kind::MalformedPayload, {}, "nonce must be 32 bytes"});
  }
  return EndpointProbeRequest{f.payload, f.request_id, f.traceparent, f.tracestate};
}

Frame build_probe_response(const EndpointProbeRequest& probe,
                           const registry::DaemonProcessSerde& record) {
  std::string payload;
  payload.reserve(160);
  // The nonce comes first and has a fixed length, so a reader can split the payload at byte 32 and
  // decode the rest as the process record. Echoing it ties the answer to this probe.
  payload += probe.nonce;
  registry::encode_daemon_process(record, payload);
  Frame f;
  f.envelope_version = 1;
  f.kind = int(FrameKind::Response);
  f.request_id = probe.request_id;
  f.payload_protocol = kProtocolEndpointProbe;
  f.payload = std::move(payload);
  f.traceparent = probe.traceparent;
  f.tracestate = probe.tracestate;
  return f;
}

std::string BackendEndpointError::message() const {
  char hex[32];
  // Pads to at least four digits, so 26 prints as 0x001A. The longest 32-bit value takes ten
  // characters and fits the buffer.
  std::snprintf(hex, sizeof hex, "0x%04X", payload_protocol);
  switch (kind) {
    case Kind::Framing:
      return framing ? framing->message() : std::string();
    case Kind::MalformedProbe:
      return "malformed BackendHandle probe: " + (probe ? probe->message() : std::string());
    case Kind::UnexpectedFirstPartyFrame:
      return std::string("unexpected first-party frame on backend endpoint (payload_protocol ") +
             hex + ")";
    case Kind::UnservedPayloadProtocol:
      return std::string("frame for unserved payload protocol ") + hex;
  }
  return {};
}

// Looks at the start of the buffer without reading or writing a socket. Empty input and an
// incomplete frame both return a default BackendInput, so the caller can call again once more
// bytes have arrived.
common::Result<BackendInput, BackendEndpointError> classify_backend_input(
    std::string_view buffered, const BackendEndpointConfig& config) {
  if (buffered.empty()) return BackendInput{};
  // One byte is enough to tell framed traffic from the legacy kind, so this is decided before a
  // whole frame is present.
  if (std::uint8_t(buffered[0]) != frame_v1::FRAMING_VERSION)
    return BackendInput{BackendInput::Kind::Legacy};
  auto d = frame_v1::try_decode_frame(buffered);
  if (!d)
    return std::unexpected(BackendEndpointError{BackendEndpointError::Kind::Framing, d.error()});
  if (!*d) return BackendInput{};
  Frame& f = (*d)->frame;
  // Tells the caller how many buffered bytes this frame took; anything after them belongs to later
  // input.
  std::size_t used = (*d)->consumed;
  std::uint32_t p = f.payload_protocol;
  // Probes are tested before served_protocols, so they are answered even when the configuration
  // does not list them. The encoded response is handed back for the caller to send.
  if (p == kProtocolEndpointProbe) {
    auto probe = parse_probe_request(f);
    if (!probe) {
      BackendEndpointError e{BackendEndpointError::Kind::MalformedProbe};
      e.probe = probe.error();
      return std::unexpected(e);
    }
    auto enc = frame_v1::encode_frame(build_probe_response(*probe, config.identity));
    if (!enc)
      return std::unexpected(
          BackendEndpointError{BackendEndpointError::Kind::Framing, enc.error()});
    return BackendInput{BackendInput::Kind::ProbeAnswered, std::move(*enc), {}, used};
  }
  for (auto s : config.served_protocols) {
    if (s == p) return BackendInput{BackendInput::Kind::FrameToServe, {}, std::move(f), used};
  }
  // Reached only when the protocol is not served. The broker's own protocols get a separate error
  // kind, which distinguishes a frame meant for a broker from one with an unknown payload
  // protocol.
  BackendEndpointError e{p == kProtocolControlPlane || p == kProtocolBrokerReserved ||
                                 p == kProtocolHandoff
                             ? BackendEndpointError::Kind::UnexpectedFirstPartyFrame
                             : BackendEndpointError::Kind::UnservedPayloadProtocol};
  e.payload_protocol = p;
  return std::unexpected(e);
}

}  // namespace ravelproc::broker
