/*
 * Turns daemon and worker messages into single lines and back, as JSON or as protobuf payloads in
 * frame lines. Encoders are told the format, which the environment can choose; decoders find it
 * out from the line itself. Each frame encoder first converts the message to its protobuf member,
 * then encodes the envelope, then formats the line, and an error at any step is returned instead
 * of a line.
 */
#include "daemon/client/lines.hpp"

#include "common/error.hpp"
#include "daemon/wire/json_forms.hpp"

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"

namespace dorv::daemon::client {

namespace pb = proto::dorv_v1;

// A value that is not valid UTF-8 counts as unset and picks frames, not an error. " Legacy-JSON "
// becomes "legacy-json" and picks JSON. The error carries the value as given, before trimming and
// lower-casing.
common::Result<WireFormat, WireError> wire_format_from_value(std::optional<std::string_view> v) {
  if (!v || !common::utf8::valid(*v)) return WireFormat::Frames;
  std::string t(common::utf8::trim_white_space(*v));
  if (t.empty()) return WireFormat::Frames;
  for (char& c : t) c = common::ascii::to_lower(c);
  if (t == "json" || t == "legacy" || t == "legacy-json") return WireFormat::Json;
  if (t == wire::kProtobufWord) return WireFormat::Frames;
  return std::unexpected(WireError{WireError::Kind::UnsupportedWireMode, std::string(*v)});
}

common::Result<WireFormat, WireError> wire_format_from_env() {
  auto v = common::env::get("DORV_DAEMON_WIRE");
  if (!v) return WireFormat::Frames;
  return wire_format_from_value(std::string_view(*v));
}

std::string_view wire_format_label(WireFormat f) {
  return f == WireFormat::Json ? std::string_view("json") : wire::kProtobufWord;
}

common::Result<pb::ClientToDaemon, WireError> request_to_proto(const DaemonRequest& r,
                                                               std::string request_id) {
  auto m = pb::request_member(r);
  if (!m) return std::unexpected(m.error());
  return pb::ClientToDaemon{std::move(*m), std::move(request_id)};
}

// For callers that need the raw payload or a request id of their own; encode_request_line builds
// on it with a fixed id.
common::Result<std::pair<std::string, std::uint32_t>, WireError> encode_request_frame(
    const DaemonRequest& r, std::string request_id) {
  auto env = request_to_proto(r, std::move(request_id));
  if (!env) return std::unexpected(env.error());
  return std::pair{pb::encode_client_to_daemon(*env), wire::kProtobufPayload};
}

namespace {
// Adds the line feed that ends a message and turns a plain serialization error into a WireError,
// so both formats fail with the same type.
common::Result<std::string, WireError> json_line(common::Result<std::string> text) {
  if (!text) return std::unexpected(WireError::json(text.error().message()));
  text->push_back('\n');
  return std::move(*text);
}
}  // namespace

// The JSON result of request_json_line is returned as it comes, while the other three encoders
// pass theirs through json_line.
common::Result<std::string, WireError> encode_request_line(const DaemonRequest& r, WireFormat f) {
  if (f == WireFormat::Json) return wire::request_json_line(r);
  auto frame = encode_request_frame(r, "daemon-request");
  if (!frame) return std::unexpected(frame.error());
  // The pair holds payload then protocol, but format_frame_line takes the protocol first.
  return wire::format_frame_line(frame->second, frame->first);
}

common::Result<std::string, WireError> encode_response_line(const DaemonResponse& r, WireFormat f) {
  if (f == WireFormat::Json) return json_line(wire::response_to_json(r));
  auto m = pb::response_member(r);
  if (!m) return std::unexpected(m.error());
  return wire::format_frame_line(wire::kProtobufPayload,
                                 pb::encode_daemon_to_client({std::move(*m), "daemon-response"}));
}

// Worker envelopes, here and in encode_worker_server_line, carry only the message, with no id like
// the one in requests and responses.
common::Result<std::string, WireError> encode_worker_client_line(const WorkerClientMessage& msg,
                                                                 WireFormat f) {
  if (f == WireFormat::Json) return json_line(wire::worker_client_to_json(msg));
  auto m = pb::worker_client_member(msg);
  if (!m) return std::unexpected(m.error());
  return wire::format_frame_line(wire::kProtobufPayload,
                                 pb::encode_worker_client_envelope({std::move(*m)}));
}

common::Result<std::string, WireError> encode_worker_server_line(const WorkerServerMessage& msg,
                                                                 WireFormat f) {
  if (f == WireFormat::Json) return json_line(wire::worker_server_to_json(msg));
  auto m = pb::worker_server_member(msg);
  if (!m) return std::unexpected(m.error());
  return wire::format_frame_line(wire::kProtobufPayload,
                                 pb::encode_worker_server_envelope({std::move(*m)}));
}

// parse_frame_line has three outcomes: an error for a bad frame, an empty result for a line that
// is not a frame, or the frame. Only the empty one is tried as JSON, so a broken frame is reported
// as such. The format found is returned with the request, which lets the caller answer in the same
// form.
common::Result<DecodedRequest, WireError> decode_request_line(std::string_view line) {
  auto frame = wire::parse_frame_line(line);
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) {
    auto r = wire::deserialize_daemon_request(line);
    if (!r) return std::unexpected(WireError::json(r.error().message()));
    return DecodedRequest{std::move(*r), WireFormat::Json};
  }
  auto r = pb::decode_client_to_daemon((*frame)->payload, (*frame)->payload_protocol);
  if (!r) return std::unexpected(r.error());
  return DecodedRequest{std::move(*r), WireFormat::Frames};
}

// Follows the same three outcomes as decode_request_line, but drops the format, since a response
// is the end of the exchange.
common::Result<DaemonResponse, WireError> decode_response_line(std::string_view line) {
  auto frame = wire::parse_frame_line(line);
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) {
    auto r = wire::deserialize_daemon_response(line);
    if (!r) return std::unexpected(WireError::json(r.error().message()));
    return std::move(*r);
  }
  return pb::decode_daemon_to_client((*frame)->payload, (*frame)->payload_protocol);
}

// The format is returned beside the message, as for requests, so the receiving side can reply in
// kind.
common::Result<std::pair<WorkerClientMessage, WireFormat>, WireError> decode_worker_client_line(
    std::string_view line) {
  auto frame = wire::parse_frame_line(line);
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) {
    auto r = wire::deserialize_worker_client(line);
    if (!r) return std::unexpected(WireError::json(r.error().message()));
    return std::pair{std::move(*r), WireFormat::Json};
  }
  auto r = pb::decode_worker_client_payload((*frame)->payload, (*frame)->payload_protocol);
  if (!r) return std::unexpected(r.error());
  return std::pair{std::move(*r), WireFormat::Frames};
}

// The payload protocol goes to the decoder along with the bytes, and its result, error included,
// is returned unchanged.
common::Result<WorkerServerMessage, WireError> decode_worker_server_line(std::string_view line) {
  auto frame = wire::parse_frame_line(line);
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) {
    auto r = wire::deserialize_worker_server(line);
    if (!r) return std::unexpected(WireError::json(r.error().message()));
    return std::move(*r);
  }
  return pb::decode_worker_server_payload((*frame)->payload, (*frame)->payload_protocol);
}

}  // namespace dorv::daemon::client
