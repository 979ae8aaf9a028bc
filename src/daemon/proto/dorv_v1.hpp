#pragma once
// The protobuf form of the daemon protocol (package dorv.v1): the four envelopes, their member
// messages, the session message and the Ctrl+C profile, encoded and decoded by hand on the
// wire codec of ravelproc so the bytes, the field order and the error paths stay exact.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/error.hpp"

#include "daemon/wire/records.hpp"

namespace dorv::proto::dorv_v1 {

using daemon::wire::CtrlCProfile;
using daemon::wire::DaemonRequest;
using daemon::wire::DaemonResponse;
using daemon::wire::SessionSnapshot;
using daemon::wire::WireError;
using daemon::wire::WorkerClientMessage;
using daemon::wire::WorkerServerMessage;

// A failed decode: the reason and the (message, field) pairs from the failing field outward.
struct DecodeError {
  std::vector<std::pair<std::string, std::string>> path;
  std::string reason;
  // "failed to decode Protobuf message: SessionSnapshot.kind: CreatedResponse.session: ...".
  std::string message() const;
};

// The protobuf SessionSnapshot message (field numbers of the dorv.v1 catalogue).
struct SessionSnapshotMsg {
  std::string id;                                     // 1
  std::int32_t kind = 0;                              // 2: 0 unset, 1 subprocess, 2 pty
  std::optional<std::string> cwd;                     // 3
  std::optional<std::string> name;                    // 4
  std::optional<std::uint64_t> created_at;            // 5
  std::optional<bool> detachable;                     // 6
  std::optional<bool> background;                     // 7
  std::optional<bool> attachable;                     // 8
  std::optional<std::uint64_t> repeat_interval_secs;  // 9
  std::optional<std::uint64_t> repeat_next_run_at;    // 10
  std::optional<bool> repeat_running;                 // 11
  std::uint32_t daemon_pid = 0;                       // 12
  std::uint32_t worker_pid = 0;                       // 13
  std::uint32_t worker_port = 0;                      // 14
  std::optional<std::uint32_t> root_pid;              // 15
  std::optional<std::int32_t> exit_code;              // 16
  std::optional<CtrlCProfile> ctrl_c;                 // 17
  std::optional<std::string> backend;                 // 18
  std::optional<std::string> launch_mode;             // 19
  std::optional<std::string> repo_root;               // 20
  std::vector<std::string> command;                   // 21
  std::optional<std::uint64_t> exited_at;             // 22
  std::optional<std::uint64_t> daemon_pid_start;      // 23
  std::optional<std::uint64_t> worker_pid_start;      // 24
  std::optional<std::uint64_t> root_pid_start;        // 25
  friend bool operator==(const SessionSnapshotMsg&, const SessionSnapshotMsg&) = default;
};

// ---- CtrlCProfile ----
std::size_t ctrl_c_profile_encoded_len(const CtrlCProfile& p);
std::size_t ctrl_c_profile_field_len(std::uint32_t field, const CtrlCProfile& p);
void encode_ctrl_c_profile(const CtrlCProfile& p, std::string& out);
common::Result<CtrlCProfile, DecodeError> decode_ctrl_c_profile(std::string_view body,
                                                                int depth = 1);

// ---- SessionSnapshot ----
std::size_t session_encoded_len(const SessionSnapshotMsg& s);
// Size as a nested field: key, length prefix and body.
std::size_t session_message_len(std::uint32_t field, const SessionSnapshotMsg& s);
void encode_session(const SessionSnapshotMsg& s, std::string& out);
common::Result<SessionSnapshotMsg, DecodeError> decode_session(std::string_view body,
                                                               int depth = 1);
// The record from the reply pair: the message when present, else the JSON text.
common::Result<SessionSnapshot, WireError> session_from_proto(
    std::string session_json, std::optional<SessionSnapshotMsg> session);
// Record to message: kind as index + 1, the four booleans and three start times always set.
SessionSnapshotMsg session_to_message(const SessionSnapshot& s);

// ---- envelopes ----

// One oneof member: its field number and its encoded message body.
struct Member {
  std::uint32_t field = 0;
  std::string body;
  friend bool operator==(const Member&, const Member&) = default;
};

struct ClientToDaemon {
  std::optional<Member> request;  // members 1 to 14
  std::string request_id;         // field 100
};
struct DaemonToClient {
  std::optional<Member> response;  // members 1 to 15
  std::string request_id;          // field 100
};
struct WorkerClientEnvelope {
  std::optional<Member> message;  // members 1 to 4
};
struct WorkerServerEnvelope {
  std::optional<Member> message;  // members 1 to 4
};

std::string encode_client_to_daemon(const ClientToDaemon& e);
std::string encode_daemon_to_client(const DaemonToClient& e);
std::string encode_worker_client_envelope(const WorkerClientEnvelope& e);
std::string encode_worker_server_envelope(const WorkerServerEnvelope& e);

// The member of each union (Json when an embedded record cannot be written as JSON).
// The JSON texts inside reply envelopes (`reply_json`, `snapshot_json`): one document, only white
// space after it.
common::Result<daemon::wire::GcReply, WireError> gc_reply_from_json(std::string_view text);
common::Result<daemon::wire::ProcTreeSnapshot, WireError> proc_snapshot_from_json(
    std::string_view text);
common::Result<Member, WireError> request_member(const DaemonRequest& r);
common::Result<Member, WireError> response_member(const DaemonResponse& r);
common::Result<Member, WireError> worker_client_member(const WorkerClientMessage& m);
common::Result<Member, WireError> worker_server_member(const WorkerServerMessage& m);

// Decoding by payload protocol: DORV decodes the envelope, DOJS reads JSON text, anything else
// is UnsupportedPayloadProtocol.
common::Result<DaemonRequest, WireError> decode_client_to_daemon(std::string_view payload,
                                                                 std::uint32_t protocol);
common::Result<DaemonResponse, WireError> decode_daemon_to_client(std::string_view payload,
                                                                  std::uint32_t protocol);
common::Result<WorkerClientMessage, WireError> decode_worker_client_payload(
    std::string_view payload, std::uint32_t protocol);
common::Result<WorkerServerMessage, WireError> decode_worker_server_payload(
    std::string_view payload, std::uint32_t protocol);

// The raw envelopes (member bytes kept), for callers that look at the request id.
common::Result<ClientToDaemon, DecodeError> decode_client_to_daemon_envelope(
    std::string_view payload);
common::Result<DaemonToClient, DecodeError> decode_daemon_to_client_envelope(
    std::string_view payload);

}  // namespace dorv::proto::dorv_v1
