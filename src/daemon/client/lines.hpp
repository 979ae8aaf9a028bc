#pragma once
// One message per line on the daemon's port and on the attach stream: a compact JSON line, or a
// DORV-FRAME/1 line carrying a payload protocol and base64 bytes. Writers follow
// DORV_DAEMON_WIRE; every reader takes both forms.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include "common/error.hpp"

#include "daemon/proto/dorv_v1.hpp"
#include "daemon/wire/records.hpp"

namespace dorv::daemon::client {

using wire::DaemonRequest;
using wire::DaemonResponse;
using wire::WireError;
using wire::WorkerClientMessage;
using wire::WorkerServerMessage;

enum class WireFormat { Json, Frames };

// DORV_DAEMON_WIRE, trimmed and lower-cased: json, legacy or legacy-json pick JSON lines; unset,
// empty or the protobuf word pick frame lines; anything else is an error naming the value.
common::Result<WireFormat, WireError> wire_format_from_env();
common::Result<WireFormat, WireError> wire_format_from_value(std::optional<std::string_view> v);

// The envelope of a request with its request id.
common::Result<proto::dorv_v1::ClientToDaemon, WireError> request_to_proto(const DaemonRequest& r,
                                                                           std::string request_id);
// (payload bytes, payload protocol DORV).
common::Result<std::pair<std::string, std::uint32_t>, WireError> encode_request_frame(
    const DaemonRequest& r, std::string request_id);

common::Result<std::string, WireError> encode_request_line(const DaemonRequest& r, WireFormat f);
common::Result<std::string, WireError> encode_response_line(const DaemonResponse& r, WireFormat f);
common::Result<std::string, WireError> encode_worker_client_line(const WorkerClientMessage& m,
                                                                 WireFormat f);
common::Result<std::string, WireError> encode_worker_server_line(const WorkerServerMessage& m,
                                                                 WireFormat f);

struct DecodedRequest {
  DaemonRequest request;
  WireFormat format = WireFormat::Json;
};
common::Result<DecodedRequest, WireError> decode_request_line(std::string_view line);
common::Result<DaemonResponse, WireError> decode_response_line(std::string_view line);
common::Result<std::pair<WorkerClientMessage, WireFormat>, WireError> decode_worker_client_line(
    std::string_view line);
common::Result<WorkerServerMessage, WireError> decode_worker_server_line(std::string_view line);

// The label of a wire format in the event log: "json" or the protobuf word.
std::string_view wire_format_label(WireFormat f);

}  // namespace dorv::daemon::client
