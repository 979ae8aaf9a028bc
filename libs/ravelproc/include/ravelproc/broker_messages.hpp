/*
 * Describes each message as a plain struct, most of which write themselves with encode and are
 * rebuilt by a static decode that returns either the message or a DecodeError. Frame is the outer
 * envelope: it carries its payload as bytes, and payload_protocol says which protocol they belong
 * to. Other messages nest directly, as Negotiated or Refused does in HelloReply and DaemonProcess
 * in CacheManifest. Those that can be nested take a depth in decode, which is 0 when they are
 * decoded on their own.
 */
#pragma once
// The messages of the `ravelproc.broker.v1` protocol (proto/ravelproc/broker/v1/broker.proto):
// the Frame envelope, the control-plane greeting, the hand-off acknowledgement, the daemon
// description, service definitions and cache manifests. Encoders follow proto3 (defaults are
// not written) except where a field is documented otherwise; decoders skip unknown fields.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include "common/error.hpp"

#include "ravelproc/wire.hpp"

namespace ravelproc::broker {

using wire::DecodeError;

// The numbers are what Frame::kind holds on the wire, so existing ones must keep their values.
enum class FrameKind : std::int32_t { Request = 0, Response = 1, Event = 2 };

// Zero is also the default of Frame::payload_protocol, so a frame that never sets it counts as
// control plane.
inline constexpr std::uint32_t kProtocolControlPlane = 0;
inline constexpr std::uint32_t kProtocolEndpointProbe = 0xB232;
inline constexpr std::uint32_t kProtocolHandoff = 0xD0FF;
inline constexpr std::uint32_t kProtocolBrokerReserved = 0xAD01;
inline constexpr std::uint32_t kProtocolDaemon = 0x7C4C;

struct Frame {
  std::uint32_t envelope_version = 0;
  std::int32_t kind = 0;  // FrameKind; kept raw so unknown values survive a round trip
  std::uint32_t payload_protocol = 0;
  // Encoded bytes rather than text; they may contain zero bytes, so use the size and not a C
  // string.
  std::string payload;
  // A response repeats the id of its request, which lets the client check that the two belong
  // together.
  std::uint64_t request_id = 0;
  std::int32_t payload_encoding = 0;
  std::uint64_t deadline_unix_ms = 0;
  std::string traceparent;
  std::string tracestate;

  void encode_to(std::string& out) const;
  std::string encode() const;
  std::size_t encoded_len() const;
  static common::Result<Frame, DecodeError> decode(std::string_view data);
  // Compares all fields, trace text and request id included, so two frames with equal payloads can
  // still differ.
  friend bool operator==(const Frame&, const Frame&) = default;
};

// envelope 1, REQUEST, the given id, protocol and payload, deadline 0, plain, empty trace fields.
Frame request_frame(std::uint32_t payload_protocol, std::string payload, std::uint64_t request_id);
// RESPONSE to `request`: its id, protocol and trace fields, the given payload.
Frame response_frame(const Frame& request, std::string payload);

// The numbered members stand at the place their name gives, field5 fifth and field13 thirteenth;
// keep that when adding to the struct.
struct Hello {
  std::uint32_t min_protocol = 0;
  std::uint32_t max_protocol = 0;
  std::string service_name;
  std::string client_version;
  std::string field5;
  std::uint64_t field6 = 0;
  std::string field7;
  std::string field8;
  std::uint64_t field9 = 0;
  std::uint32_t client_pid = 0;
  std::string sdk_name;
  std::string sdk_version;
  std::string field13;
  std::string field14;
  std::uint64_t field15 = 0;

  std::string encode() const;
  static common::Result<Hello, DecodeError> decode(std::string_view data);
};

struct Negotiated {
  std::uint32_t negotiated_protocol = 0;
  std::string daemon_version;
  std::string backend_pipe;
  std::vector<std::string> warnings;
  std::uint64_t server_capabilities = 0;
  std::uint64_t keepalive_interval_secs = 0;
  std::string handle_passed_token;
  std::uint64_t connection_id = 0;

  std::string encode() const;
  static common::Result<Negotiated, DecodeError> decode(std::string_view data, int depth = 0);
};

struct Refused {
  std::string reason;
  std::uint32_t daemon_min_protocol = 0;
  std::uint32_t daemon_max_protocol = 0;
  // Kept raw, so a number without a name here can still be held; normalize_refusal_code folds
  // values of 10 and more to 0.
  std::int32_t code = 0;  // RefusalCode
  // A list of pairs keeps the order of the entries and, unlike a map, does not itself rule out a
  // repeated key.
  std::vector<std::pair<std::string, std::string>> details;
  std::uint64_t retry_after_ms = 0;

  std::string encode() const;
  static common::Result<Refused, DecodeError> decode(std::string_view data, int depth = 0);
};

struct HelloReply {
  // Holds monostate until a result is set, so a reply may carry neither answer; test for that
  // before reading one.
  std::variant<std::monostate, Negotiated, Refused> result;
  std::string encode() const;
  static common::Result<HelloReply, DecodeError> decode(std::string_view data);
};

struct HandoffAck {
  std::string token;
  // Starts as false, so an acknowledgement that lacks the field reads as not accepted.
  bool accepted = false;
  std::string error_detail;
  std::uint64_t correlation_id = 0;
  std::string encode() const;
  static common::Result<HandoffAck, DecodeError> decode(std::string_view data);
};

struct Endpoint {
  std::string namespace_id;
  std::string path;
  std::string encode() const;
  static common::Result<Endpoint, DecodeError> decode(std::string_view data, int depth = 0);
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct DaemonProcess {
  std::uint32_t pid = 0;
  std::string exe_path;
  // Raw digest bytes, not the 64 characters of hex. The type allows any length, so check the size
  // before relying on it.
  std::string legacy_exe_sha256;  // 32 bytes when written by the registry
  // Unset means no endpoint was given, which differs from an Endpoint whose strings are empty.
  std::optional<Endpoint> ipc_endpoint;
  std::uint64_t started_at_unix_ms = 0;
  std::string boot_id;
  // Optional so that an explicit 0 can be told from no value.
  std::optional<std::uint32_t> idle_timeout_secs;
  std::string exe_hash_algorithm;
  std::string exe_hash;

  // Fields 1, 2, 4..9, then field 3 (always, when `with_legacy`).
  void encode_to(std::string& out, bool with_legacy = true) const;
  std::string encode(bool with_legacy = true) const;
  // Pass the same with_legacy as to encode, or the length will not match the bytes written.
  std::size_t encoded_len(bool with_legacy = true) const;
  static common::Result<DaemonProcess, DecodeError> decode(std::string_view data, int depth = 0);
};

struct HttpServerCapability {
  std::string bind_addr;
  std::string health_path;
  std::string display_name;
  std::string encode() const;
  static common::Result<HttpServerCapability, DecodeError> decode(std::string_view data,
                                                                  int depth = 0);
  friend bool operator==(const HttpServerCapability&, const HttpServerCapability&) = default;
};

enum class BrokerIsolation : std::int32_t { PerUser = 0, SharedBroker = 1, ExplicitInstance = 2 };

struct ServiceDefinition {
  std::string service_name;
  std::string binary_path;
  // Any 32-bit number fits here, so compare it with the BrokerIsolation values before treating it
  // as one.
  std::int32_t isolation = 0;  // BrokerIsolation
  std::string explicit_instance;
  std::string per_version_binary_dir;
  std::string min_version;
  std::vector<std::string> version_allow_list;
  std::vector<std::pair<std::string, std::string>> labels;  // map, in insertion order
  std::optional<HttpServerCapability> http_server;

  // The first file version never carries field 10.
  std::string encode(bool with_http_server = true) const;
  static common::Result<ServiceDefinition, DecodeError> decode(std::string_view data);
};

struct CacheManifestEntry {
  std::string path;
  std::uint32_t entry_kind = 0;
  // Keeping these bytes encoded lets an entry be written back without understanding them.
  std::string other_fields;  // fields 3..11, carried encoded and unchanged
};

struct ManifestHost {
  std::string host_name;
  std::string machine_id;
  std::string boot_id;
  std::uint64_t volume_serial = 0;
  std::string field5;
};

// The trailing numbers are the wire field numbers. They have gaps and are part of the stored
// format, so a member may be renamed but not renumbered.
struct CacheManifest {
  std::string service_name;                 // 1
  std::string service_version;              // 2
  std::string field3;                       // 3
  std::uint64_t created_at_unix_ms = 0;     // 4
  std::uint64_t field5 = 0;                 // 5
  std::vector<CacheManifestEntry> entries;  // 10
  // Because field 3 is left out, a legacy_exe_sha256 set here does not survive being written and
  // read back.
  std::optional<DaemonProcess> daemon;      // 20 (written without field 3)
  // Held as encoded bytes; unset and present but empty are different states.
  std::optional<std::string> field30;       // encoded sub-message
  std::string field40;
  std::vector<std::string> field50;  // encoded sub-messages
  std::vector<std::string> field51;
  std::optional<HttpServerCapability> http_server;  // 60
  std::string field70;
  std::uint32_t schema_version = 0;  // 100
  std::string media_type;            // 101
  std::string self_sha256;           // 102
  // ManifestHost has no encode or decode of its own, so its fields are handled as part of the
  // manifest's.
  std::optional<ManifestHost> host;  // 103
  std::optional<std::string> field104;
  std::uint64_t field105 = 0;

  std::string encode() const;
  static common::Result<CacheManifest, DecodeError> decode(std::string_view data);
};

// Maps a received refusal code: values of 10 and more become 0.
std::int32_t normalize_refusal_code(std::int32_t code);

}  // namespace ravelproc::broker
