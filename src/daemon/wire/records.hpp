#pragma once
// The records of the daemon protocol: requests, replies, the attach-stream messages and the
// records they carry, with their JSON forms. The protobuf forms are in proto/dorv_v1.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "daemon/wire/proc_snapshot.hpp"
#include "ravelproc/terminal_caps.hpp"
#include "strict_json/optional_json.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::wire {

// The word that names the protobuf wire: a value of DORV_DAEMON_WIRE and part of the codec's
// error texts.
inline constexpr std::string_view kProtobufWord = "proto-v1";

// Payload protocols of a frame line: the letters DORV (a protobuf envelope) and DOJS (JSON text).
inline constexpr std::uint32_t kProtobufPayload = 0x444F5256;
inline constexpr std::uint32_t kJsonPayload = 0x444F4A53;

// Timings of one Ctrl+C hand-off.
struct CtrlCProfile {
  std::optional<std::uint32_t> cli_pid;
  std::optional<std::uint64_t> cli_observed_at_ms;
  std::optional<std::uint64_t> cli_handoff_at_ms;
  std::optional<std::uint64_t> cli_return_ready_at_ms;
  std::optional<std::uint64_t> cli_handoff_ms;
  std::optional<std::uint64_t> daemon_received_at_ms;
  std::optional<std::uint64_t> daemon_kill_started_at_ms;
  std::optional<std::uint64_t> daemon_kill_finished_at_ms;
  std::optional<std::uint64_t> daemon_kill_ms;
  bool fast_path = false;
  friend bool operator==(const CtrlCProfile&, const CtrlCProfile&) = default;
};

// A process named by its pid and its creation second (0: unknown), so a reused pid never matches.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

enum class SessionKind { Subprocess, Pty };

// One daemon session as the worker records it in sessions/<id>.json.
struct SessionSnapshot {
  std::string id;
  SessionKind kind = SessionKind::Pty;
  std::optional<std::string> backend;
  std::optional<std::string> launch_mode;
  std::optional<std::string> repo_root;
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  std::optional<std::uint64_t> created_at;
  bool detachable = false;
  bool background = false;
  bool attachable = true;
  std::optional<std::uint64_t> repeat_interval_secs;
  std::optional<std::uint64_t> repeat_next_run_at;
  bool repeat_running = false;
  std::uint32_t daemon_pid = 0;
  std::uint32_t worker_pid = 0;
  std::uint16_t worker_port = 0;
  std::optional<std::uint32_t> root_pid;
  std::uint64_t daemon_pid_start = 0;
  std::uint64_t worker_pid_start = 0;
  std::uint64_t root_pid_start = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> exited_at;
  std::optional<CtrlCProfile> ctrl_c;
  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

// A JSON object kept as it arrived, held behind a pointer so this header needs only nlohmann's
// forward declaration. It always holds a value: a new one (or one moved from) is {}.
class JsonObject {
 public:
  JsonObject();
  JsonObject(nlohmann::ordered_json value);  // NOLINT(google-explicit-constructor): as its value
  // Out of line, where the value type is complete.
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();
  nlohmann::ordered_json& value();
  const nlohmann::ordered_json& value() const;
  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  strict_json::OptionalJson value_;
};

// A garbage-collection registry operation and its reply, tagged by `gc_op`. The daemon forwards
// them unchanged, so they are kept as the JSON objects they arrived as.
struct GcOp : JsonObject {
  using JsonObject::JsonObject;
  friend bool operator==(const GcOp&, const GcOp&) = default;
};
struct GcReply : JsonObject {
  using JsonObject::JsonObject;
  // The reply's `gc_op` word ("watch_ok", "error", ...), empty when it has none.
  std::string op() const;
  static GcReply error(std::string_view message);
  friend bool operator==(const GcReply&, const GcReply&) = default;
};

using launch_plan::WorkerLaunchSpec;
using TerminalCapabilities = ravelproc::pty::TerminalCapabilities;

namespace request {
struct Create {
  WorkerLaunchSpec spec;
};
struct Session {
  std::string session_id;
};
struct ListLiveCwds {};
struct Terminate {
  std::string session_id;
};
struct ApiSessionKill {
  std::string session_id;
};
struct Interrupt {
  std::string session_id;
  CtrlCProfile profile;
};
struct AdoptKill {
  std::vector<std::uint32_t> pids;
  std::optional<std::string> reason;
};
struct Gc {
  GcOp payload;
};
struct Shutdown {
  std::optional<std::string> client_version;
  std::optional<ProcessIdentity> expected_daemon;
};
struct ReapOrphans {};
struct Metrics {};
struct ProcSnapshot {
  std::uint64_t include_dead_since_ms = 0;
};
struct AcquireClientLease {
  ProcessIdentity identity;
};
struct ReleaseClientLease {
  ProcessIdentity identity;
};
}  // namespace request

using DaemonRequest =
    std::variant<request::Create, request::Session, request::ListLiveCwds, request::Terminate,
                 request::ApiSessionKill, request::Interrupt, request::AdoptKill, request::Gc,
                 request::Shutdown, request::ReapOrphans, request::Metrics, request::ProcSnapshot,
                 request::AcquireClientLease, request::ReleaseClientLease>;

namespace response {
struct Created {
  SessionSnapshot session;
};
struct Session {
  SessionSnapshot session;
};
struct LiveCwds {
  std::vector<std::filesystem::path> paths;
};
struct Terminated {
  SessionSnapshot session;
};
struct ApiSessionKilled {
  std::string session_id;
};
struct Interrupted {
  SessionSnapshot session;
};
struct AdoptKillAck {
  std::uint64_t accepted = 0;
};
struct Gc {
  GcReply reply;
};
struct ShutdownAck {
  std::uint32_t pid = 0;
};
struct ReapOrphansAck {
  std::uint32_t found = 0;
  std::uint32_t reaped = 0;
};
struct Metrics {
  std::uint32_t pid = 0;
  float cpu_pct = 0;
};
struct ProcSnapshot {
  ProcTreeSnapshot snapshot;
};
struct ClientLeaseAcquired {
  std::uint64_t lease_count = 0;
};
struct ClientLeaseReleased {
  std::uint64_t lease_count = 0;
};
struct Error {
  std::string message;
};
}  // namespace response

using DaemonResponse =
    std::variant<response::Created, response::Session, response::LiveCwds, response::Terminated,
                 response::ApiSessionKilled, response::Interrupted, response::AdoptKillAck,
                 response::Gc, response::ShutdownAck, response::ReapOrphansAck, response::Metrics,
                 response::ProcSnapshot, response::ClientLeaseAcquired,
                 response::ClientLeaseReleased, response::Error>;

namespace worker {
struct Attach {
  std::optional<TerminalCapabilities> terminal;
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
};
struct Input {
  std::string data_b64;
  bool submit = false;
};
struct Resize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
struct Interrupt {
  std::optional<CtrlCProfile> profile;
};
struct Attached {
  SessionSnapshot session;
};
struct Output {
  std::string data_b64;
};
struct Exited {
  std::int32_t exit_code = 0;
};
struct Error {
  std::string message;
};
}  // namespace worker

using WorkerClientMessage =
    std::variant<worker::Attach, worker::Input, worker::Resize, worker::Interrupt>;
using WorkerServerMessage =
    std::variant<worker::Attached, worker::Output, worker::Exited, worker::Error>;

// The op words, in variant order.
std::string_view request_op(const DaemonRequest& r);
std::string_view response_op(const DaemonResponse& r);

// The error of the wire codec.
struct WireError {
  enum class Kind {
    MissingPayload,
    UnsupportedPayloadProtocol,
    UnsupportedWireMode,
    InvalidFrameLine,
    JsonConversion,
    Base64Decode,
    ProtobufDecode,
    InvalidSessionKind,
    ValueExceedsU16,
  } kind;
  std::string text;        // what is missing, the variable's value, the detail or the nested error
  std::uint32_t code = 0;  // payload protocol, or the out-of-range value
  std::int32_t session_kind = 0;

  std::string message() const;

  static WireError missing(std::string what) { return {Kind::MissingPayload, std::move(what)}; }
  static WireError json(std::string error) { return {Kind::JsonConversion, std::move(error)}; }
  static WireError frame_line(std::string detail) {
    return {Kind::InvalidFrameLine, std::move(detail)};
  }
  static WireError protocol(std::uint32_t code) {
    return {Kind::UnsupportedPayloadProtocol, {}, code};
  }
  static WireError u16(std::string field, std::uint32_t value) {
    return {Kind::ValueExceedsU16, std::move(field), value};
  }
};
// The texts of WireError.
std::string fmt_wire_error(const WireError& e);

// ---- JSON forms ----

// JSON readers (found by argument-dependent lookup from strict_json).
strict_json::Status read_json(strict_json::Reader& r, CtrlCProfile& out);
strict_json::Status read_json(strict_json::Reader& r, ProcessIdentity& out);
strict_json::Status read_json(strict_json::Reader& r, SessionSnapshot& out);
strict_json::Status read_json(strict_json::Reader& r, GcOp& out);
strict_json::Status read_json(strict_json::Reader& r, GcReply& out);

void write_json(strict_json::Writer& w, const CtrlCProfile& p);
void write_json(strict_json::Writer& w, const ProcessIdentity& p);
void write_json(strict_json::Writer& w, const SessionSnapshot& s);
void write_json(strict_json::Writer& w, const GcOp& op);
void write_json(strict_json::Writer& w, const GcReply& reply);

// The streaming form of the profile's JSON rules.
strict_json::Result<CtrlCProfile> read_ctrl_c_profile_json(strict_json::Reader& r);

// Compact JSON of a request or reply, "op" first. Fails only for text that is not UTF-8 (a path
// that is not Unicode).
common::Result<std::string> request_to_json(const DaemonRequest& r);
common::Result<std::string> response_to_json(const DaemonResponse& r);
common::Result<std::string> worker_client_to_json(const WorkerClientMessage& m);
common::Result<std::string> worker_server_to_json(const WorkerServerMessage& m);

// One JSON document of the record; white space may follow it, nothing else. The error text
// carries the position of a syntax or tag error, none for a member's error.
strict_json::Result<DaemonRequest> deserialize_daemon_request(std::string_view text);
strict_json::Result<DaemonResponse> deserialize_daemon_response(std::string_view text);
strict_json::Result<WorkerClientMessage> deserialize_worker_client(std::string_view text);
strict_json::Result<WorkerServerMessage> deserialize_worker_server(std::string_view text);
inline strict_json::Result<DaemonRequest> request_from_json(std::string_view text) {
  return deserialize_daemon_request(text);
}
inline strict_json::Result<DaemonResponse> response_from_json(std::string_view text) {
  return deserialize_daemon_response(text);
}

// A snapshot as one JSON document: compact (replies) or indented (the snapshot files).
std::string session_snapshot_json(const SessionSnapshot& s, strict_json::Style style);
strict_json::Result<SessionSnapshot> session_snapshot_from_json(std::string_view text);

// The debug form of a reply: ShutdownAck { pid: 812 }.
std::string describe_response(const DaemonResponse& r);
std::string describe_session(const SessionSnapshot& s);

// `CreatedSession` of the HTTP API's create-session route.
struct CreatedSession {
  std::string id;
};
strict_json::Status read_json(strict_json::Reader& r, CreatedSession& out);
strict_json::Result<CreatedSession> created_session_from_value(const nlohmann::ordered_json& v);

// ---- frame lines ----

struct FrameLine {
  std::uint32_t payload_protocol = 0;
  std::string payload;
};
// nullopt: not a frame line (read as JSON).
common::Result<std::optional<FrameLine>, WireError> parse_frame_line(std::string_view line);
// "DORV-FRAME/1 <8 hex> <base64>\n".
std::string format_frame_line(std::uint32_t payload_protocol, std::string_view payload);

}  // namespace dorv::daemon::wire
