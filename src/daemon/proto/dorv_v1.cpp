#include "daemon/proto/dorv_v1.hpp"
#include "common/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "common/utf8.hpp"
#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"
#include "daemon/wire/json_forms.hpp"
#include "ravelproc/wire.hpp"
#include "strict_json/document.hpp"

namespace dorv::proto::dorv_v1 {

namespace wire = daemon::wire;
using ravelproc::wire::Field;
using ravelproc::wire::WireType;
using ravelproc::wire::Writer;

std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : path) out += fmt::format("{}.{}: ", msg, field);
  return out + reason;
}

namespace {

using DResult = common::Result<void, DecodeError>;
constexpr int kMaxDepth = 100;

DecodeError at(std::string_view msg, std::string_view field, std::string reason) {
  DecodeError e;
  e.path.emplace_back(std::string(msg), std::string(field));
  e.reason = std::move(reason);
  return e;
}

DecodeError outward(DecodeError e, std::string_view msg, std::string_view field) {
  e.path.emplace_back(std::string(msg), std::string(field));
  return e;
}

const char* type_name(WireType t) {
  switch (t) {
    case WireType::Varint:
      return "Varint";
    case WireType::Fixed64:
      return "SixtyFourBit";
    case WireType::Len:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::Fixed32:
      return "ThirtyTwoBit";
  }
  return "?";
}

DResult want(const Field& f, WireType t, std::string_view msg, std::string_view field) {
  if (f.type == t) return {};
  return std::unexpected(
      at(msg, field,
         fmt::format("invalid wire type: {} (expected {})", type_name(f.type), type_name(t))));
}

// Walks the fields of one message; `visit` gets each field.
template <class F>
DResult each_field(std::string_view data, int depth, F&& visit) {
  if (depth > kMaxDepth) return std::unexpected(DecodeError{{}, "recursion limit reached"});
  ravelproc::wire::Reader r(data, "", depth);
  while (!r.done()) {
    auto f = r.next();
    if (!f) {
      std::string text = f.error().text;
      if (text.rfind(": ", 0) == 0) text.erase(0, 2);
      return std::unexpected(DecodeError{{}, std::move(text)});
    }
    if (auto s = visit(*f); !s) return s;
  }
  return {};
}

common::Result<std::string, DecodeError> get_string(const Field& f, std::string_view msg,
                                                    std::string_view field) {
  if (auto s = want(f, WireType::Len, msg, field); !s) return std::unexpected(s.error());
  if (!common::utf8::valid(f.bytes))
    return std::unexpected(at(msg, field, "invalid string value: data is not UTF-8 encoded"));
  return std::string(f.bytes);
}

common::Result<std::uint64_t, DecodeError> get_varint(const Field& f, std::string_view msg,
                                                      std::string_view field) {
  if (auto s = want(f, WireType::Varint, msg, field); !s) return std::unexpected(s.error());
  return f.value;
}

// ---- small encoders ----

void put_string(Writer& w, std::uint32_t field, std::string_view v) {
  w.put_bytes(field, v);
}

std::size_t string_len(std::uint32_t field, std::string_view v) {
  return ravelproc::wire::len_field_size(field, v.size());
}
std::string identity_body(const wire::ProcessIdentity& id) {
  std::string out;
  Writer w(out);
  w.uint_field(1, id.pid);
  w.uint_field(2, id.start_time);
  return out;
}

common::Result<wire::ProcessIdentity, DecodeError> decode_identity(std::string_view body,
                                                                   int depth) {
  wire::ProcessIdentity id;
  auto s = each_field(body, depth, [&](const Field& f) -> DResult {
    if (f.number == 1) {
      auto v = DORV_TRY(get_varint(f, "ProcessIdentity", "pid"));
      id.pid = static_cast<std::uint32_t>(v);
    } else if (f.number == 2) {
      id.start_time = DORV_TRY(get_varint(f, "ProcessIdentity", "start_time"));
    }
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return id;
}

}  // namespace

// ---- CtrlCProfile ----

namespace {
const std::optional<std::uint64_t>* profile_u64(const CtrlCProfile& p, int n) {
  switch (n) {
    case 2:
      return &p.cli_observed_at_ms;
    case 3:
      return &p.cli_handoff_at_ms;
    case 4:
      return &p.cli_return_ready_at_ms;
    case 5:
      return &p.cli_handoff_ms;
    case 6:
      return &p.daemon_received_at_ms;
    case 7:
      return &p.daemon_kill_started_at_ms;
    case 8:
      return &p.daemon_kill_finished_at_ms;
    default:
      return &p.daemon_kill_ms;
  }
}
std::optional<std::uint64_t>* profile_u64(CtrlCProfile& p, int n) {
  return const_cast<std::optional<std::uint64_t>*>(profile_u64(std::as_const(p), n));
}
constexpr const char* kProfileNames[] = {"",
                                         "cli_pid",
                                         "cli_observed_at_ms",
                                         "cli_handoff_at_ms",
                                         "cli_return_ready_at_ms",
                                         "cli_handoff_ms",
                                         "daemon_received_at_ms",
                                         "daemon_kill_started_at_ms",
                                         "daemon_kill_finished_at_ms",
                                         "daemon_kill_ms",
                                         "fast_path"};
}  // namespace

std::size_t ctrl_c_profile_encoded_len(const CtrlCProfile& p) {
  std::size_t n = 0;
  if (p.cli_pid) n += 1 + ravelproc::wire::varint_size(*p.cli_pid);
  for (int i = 2; i <= 9; ++i)
    if (const auto& v = *profile_u64(p, i)) n += 1 + ravelproc::wire::varint_size(*v);
  if (p.fast_path) n += 2;
  return n;
}

std::size_t ctrl_c_profile_field_len(std::uint32_t field, const CtrlCProfile& p) {
  return ravelproc::wire::len_field_size(field, ctrl_c_profile_encoded_len(p));
}

void encode_ctrl_c_profile(const CtrlCProfile& p, std::string& out) {
  Writer w(out);
  if (p.cli_pid) w.put_varint(1, *p.cli_pid);
  for (int i = 2; i <= 9; ++i)
    if (const auto& v = *profile_u64(p, i)) w.put_varint(static_cast<std::uint32_t>(i), *v);
  if (p.fast_path) w.put_varint(10, 1);
}

common::Result<CtrlCProfile, DecodeError> decode_ctrl_c_profile(std::string_view body, int depth) {
  CtrlCProfile p;
  auto s = each_field(body, depth, [&](const Field& f) -> DResult {
    if (f.number < 1 || f.number > 10) return {};
    auto v = DORV_TRY(get_varint(f, "CtrlCProfile", kProfileNames[f.number]));
    if (f.number == 1)
      p.cli_pid = static_cast<std::uint32_t>(v);
    else if (f.number == 10)
      p.fast_path = v != 0;
    else
      *profile_u64(p, static_cast<int>(f.number)) = v;
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return p;
}

// ---- SessionSnapshot ----

void encode_session(const SessionSnapshotMsg& s, std::string& out) {
  Writer w(out);
  w.bytes_field(1, s.id);
  w.int_field(2, s.kind);
  if (s.cwd) put_string(w, 3, *s.cwd);
  if (s.name) put_string(w, 4, *s.name);
  if (s.created_at) w.put_varint(5, *s.created_at);
  if (s.detachable) w.put_varint(6, *s.detachable);
  if (s.background) w.put_varint(7, *s.background);
  if (s.attachable) w.put_varint(8, *s.attachable);
  if (s.repeat_interval_secs) w.put_varint(9, *s.repeat_interval_secs);
  if (s.repeat_next_run_at) w.put_varint(10, *s.repeat_next_run_at);
  if (s.repeat_running) w.put_varint(11, *s.repeat_running);
  w.uint_field(12, s.daemon_pid);
  w.uint_field(13, s.worker_pid);
  w.uint_field(14, s.worker_port);
  if (s.root_pid) w.put_varint(15, *s.root_pid);
  if (s.exit_code) w.put_varint(16, static_cast<std::uint64_t>(std::int64_t(*s.exit_code)));
  if (s.ctrl_c) {
    w.tag(17, WireType::Len);
    w.varint(ctrl_c_profile_encoded_len(*s.ctrl_c));
    encode_ctrl_c_profile(*s.ctrl_c, out);
  }
  if (s.backend) put_string(w, 18, *s.backend);
  if (s.launch_mode) put_string(w, 19, *s.launch_mode);
  if (s.repo_root) put_string(w, 20, *s.repo_root);
  for (const auto& c : s.command) put_string(w, 21, c);
  if (s.exited_at) w.put_varint(22, *s.exited_at);
  if (s.daemon_pid_start) w.put_varint(23, *s.daemon_pid_start);
  if (s.worker_pid_start) w.put_varint(24, *s.worker_pid_start);
  if (s.root_pid_start) w.put_varint(25, *s.root_pid_start);
}

std::size_t session_encoded_len(const SessionSnapshotMsg& s) {
  std::string tmp;
  encode_session(s, tmp);
  return tmp.size();
}

std::size_t session_message_len(std::uint32_t field, const SessionSnapshotMsg& s) {
  return ravelproc::wire::len_field_size(field, session_encoded_len(s));
}

common::Result<SessionSnapshotMsg, DecodeError> decode_session(std::string_view body, int depth) {
  SessionSnapshotMsg s;
  constexpr const char* M = "SessionSnapshot";
  auto st = each_field(body, depth, [&](const Field& f) -> DResult {
    auto u64 = [&](const char* name, std::optional<std::uint64_t>& out) -> DResult {
      out = DORV_TRY(get_varint(f, M, name));
      return {};
    };
    auto flag = [&](const char* name, std::optional<bool>& out) -> DResult {
      auto v = DORV_TRY(get_varint(f, M, name));
      out = v != 0;
      return {};
    };
    auto str = [&](const char* name, std::optional<std::string>& out) -> DResult {
      out = DORV_TRY(get_string(f, M, name));
      return {};
    };
    auto u32 = [&](const char* name, std::uint32_t& out) -> DResult {
      auto v = DORV_TRY(get_varint(f, M, name));
      out = static_cast<std::uint32_t>(v);
      return {};
    };
    switch (f.number) {
      case 1:
        s.id = DORV_TRY(get_string(f, M, "id"));
        return {};
      case 2: {
        auto v = DORV_TRY(get_varint(f, M, "kind"));
        s.kind = static_cast<std::int32_t>(v);
        return {};
      }
      case 3:
        return str("cwd", s.cwd);
      case 4:
        return str("name", s.name);
      case 5:
        return u64("created_at", s.created_at);
      case 6:
        return flag("detachable", s.detachable);
      case 7:
        return flag("background", s.background);
      case 8:
        return flag("attachable", s.attachable);
      case 9:
        return u64("repeat_interval_secs", s.repeat_interval_secs);
      case 10:
        return u64("repeat_next_run_at", s.repeat_next_run_at);
      case 11:
        return flag("repeat_running", s.repeat_running);
      case 12:
        return u32("daemon_pid", s.daemon_pid);
      case 13:
        return u32("worker_pid", s.worker_pid);
      case 14:
        return u32("worker_port", s.worker_port);
      case 15: {
        std::uint32_t v = 0;
        if (auto r = u32("root_pid", v); !r) return r;
        s.root_pid = v;
        return {};
      }
      case 16: {
        auto v = DORV_TRY(get_varint(f, M, "exit_code"));
        s.exit_code = static_cast<std::int32_t>(v);
        return {};
      }
      case 17: {
        if (auto r = want(f, WireType::Len, M, "ctrl_c"); !r) return r;
        // A message seen twice merges: decode the earlier body followed by this one.
        std::string merged;
        if (s.ctrl_c) encode_ctrl_c_profile(*s.ctrl_c, merged);
        merged.append(f.bytes);
        auto p = decode_ctrl_c_profile(merged, depth + 1);
        if (!p) return std::unexpected(outward(p.error(), M, "ctrl_c"));
        s.ctrl_c = *p;
        return {};
      }
      case 18:
        return str("backend", s.backend);
      case 19:
        return str("launch_mode", s.launch_mode);
      case 20:
        return str("repo_root", s.repo_root);
      case 21: {
        auto v = DORV_TRY(get_string(f, M, "command"));
        s.command.push_back(std::move(v));
        return {};
      }
      case 22:
        return u64("exited_at", s.exited_at);
      case 23:
        return u64("daemon_pid_start", s.daemon_pid_start);
      case 24:
        return u64("worker_pid_start", s.worker_pid_start);
      case 25:
        return u64("root_pid_start", s.root_pid_start);
      default:
        return {};
    }
  });
  if (!st) return std::unexpected(st.error());
  return s;
}

SessionSnapshotMsg session_to_message(const SessionSnapshot& r) {
  SessionSnapshotMsg s;
  s.id = r.id;
  s.kind = r.kind == wire::SessionKind::Subprocess ? 1 : 2;
  s.cwd = r.cwd;
  s.name = r.name;
  s.created_at = r.created_at;
  s.detachable = r.detachable;
  s.background = r.background;
  s.attachable = r.attachable;
  s.repeat_interval_secs = r.repeat_interval_secs;
  s.repeat_next_run_at = r.repeat_next_run_at;
  s.repeat_running = r.repeat_running;
  s.daemon_pid = r.daemon_pid;
  s.worker_pid = r.worker_pid;
  s.worker_port = r.worker_port;
  s.root_pid = r.root_pid;
  s.exit_code = r.exit_code;
  s.ctrl_c = r.ctrl_c;
  s.backend = r.backend;
  s.launch_mode = r.launch_mode;
  s.repo_root = r.repo_root;
  s.command = r.command;
  s.exited_at = r.exited_at;
  s.daemon_pid_start = r.daemon_pid_start;
  s.worker_pid_start = r.worker_pid_start;
  s.root_pid_start = r.root_pid_start;
  return s;
}

common::Result<SessionSnapshot, WireError> session_from_proto(
    std::string session_json, std::optional<SessionSnapshotMsg> session) {
  if (!session) {
    auto r = wire::session_snapshot_from_json(session_json);
    if (!r) return std::unexpected(WireError::json(r.error().message()));
    return std::move(*r);
  }
  const SessionSnapshotMsg& m = *session;
  SessionSnapshot s;
  if (m.kind == 0) return std::unexpected(WireError::missing("session kind"));
  if (m.kind != 1 && m.kind != 2) {
    WireError e{WireError::Kind::InvalidSessionKind};
    e.session_kind = m.kind;
    return std::unexpected(e);
  }
  if (m.worker_port > 65535)
    return std::unexpected(WireError::u16("session.worker_port", m.worker_port));
  s.id = m.id;
  s.kind = m.kind == 1 ? wire::SessionKind::Subprocess : wire::SessionKind::Pty;
  s.backend = m.backend;
  s.launch_mode = m.launch_mode;
  s.repo_root = m.repo_root;
  s.command = m.command;
  s.cwd = m.cwd;
  s.name = m.name;
  s.created_at = m.created_at;
  s.detachable = m.detachable.value_or(false);
  s.background = m.background.value_or(false);
  s.attachable = m.attachable.value_or(true);
  s.repeat_interval_secs = m.repeat_interval_secs;
  s.repeat_next_run_at = m.repeat_next_run_at;
  s.repeat_running = m.repeat_running.value_or(false);
  s.daemon_pid = m.daemon_pid;
  s.worker_pid = m.worker_pid;
  s.worker_port = static_cast<std::uint16_t>(m.worker_port);
  s.root_pid = m.root_pid;
  s.daemon_pid_start = m.daemon_pid_start.value_or(0);
  s.worker_pid_start = m.worker_pid_start.value_or(0);
  s.root_pid_start = m.root_pid_start.value_or(0);
  s.exit_code = m.exit_code;
  s.exited_at = m.exited_at;
  s.ctrl_c = m.ctrl_c;
  return s;
}

// ---- envelopes ----

namespace {

std::string encode_envelope(const std::optional<Member>& member, std::string_view request_id) {
  if (!member && request_id.empty()) return {};
  std::size_t n = 0;
  if (member) n += ravelproc::wire::len_field_size(member->field, member->body.size());
  if (!request_id.empty()) n += string_len(100, request_id);
  std::string out;
  out.reserve(n);
  Writer w(out);
  if (member) w.message_field(member->field, member->body);
  if (!request_id.empty()) w.put_bytes(100, request_id);
  return out;
}

// Reads one envelope: members merge when the same number repeats, replace otherwise.
DResult decode_envelope(std::string_view payload, std::string_view msg, std::string_view oneof,
                        std::uint32_t max_member, bool has_request_id,
                        std::optional<Member>& member, std::string* request_id) {
  return each_field(payload, 0, [&](const Field& f) -> DResult {
    if (f.number >= 1 && f.number <= max_member) {
      if (auto s = want(f, WireType::Len, msg, oneof); !s) return s;
      if (member && member->field == f.number)
        member->body.append(f.bytes);
      else
        member = Member{f.number, std::string(f.bytes)};
      return {};
    }
    if (has_request_id && f.number == 100) {
      *request_id = DORV_TRY(get_string(f, msg, "request_id"));
    }
    return {};
  });
}

WireError decode_failure(const DecodeError& e) {
  return WireError{WireError::Kind::ProtobufDecode, e.message()};
}

std::string session_member_body(const SessionSnapshot& s) {
  std::string out;
  Writer w(out);
  auto msg = session_to_message(s);
  std::string body;
  encode_session(msg, body);
  w.message_field(2, body);
  return out;
}

}  // namespace

std::string encode_client_to_daemon(const ClientToDaemon& e) {
  return encode_envelope(e.request, e.request_id);
}
std::string encode_daemon_to_client(const DaemonToClient& e) {
  return encode_envelope(e.response, e.request_id);
}
std::string encode_worker_client_envelope(const WorkerClientEnvelope& e) {
  return encode_envelope(e.message, {});
}
std::string encode_worker_server_envelope(const WorkerServerEnvelope& e) {
  return encode_envelope(e.message, {});
}

common::Result<wire::GcReply, WireError> gc_reply_from_json(std::string_view text) {
  auto reply = strict_json::parse<wire::GcReply>(text);
  if (!reply) return std::unexpected(WireError::json(reply.error().message()));
  return std::move(*reply);
}

common::Result<wire::ProcTreeSnapshot, WireError> proc_snapshot_from_json(std::string_view text) {
  auto snap = strict_json::parse<wire::ProcTreeSnapshot>(text);
  if (!snap) return std::unexpected(WireError::json(snap.error().message()));
  return std::move(*snap);
}

common::Result<Member, WireError> request_member(const DaemonRequest& req) {
  namespace rq = wire::request;
  std::string body;
  Writer w(body);
  std::uint32_t field = 0;
  std::optional<WireError> failure;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rq::Create>) {
          field = 1;
          auto text = daemon::wire::launch_spec_json(v.spec);
          if (!text) {
            failure = text.error();
            return;
          }
          w.bytes_field(1, *text);
        } else if constexpr (std::is_same_v<T, rq::Session>) {
          field = 2;
          w.bytes_field(1, v.session_id);
        } else if constexpr (std::is_same_v<T, rq::ListLiveCwds>) {
          field = 3;
        } else if constexpr (std::is_same_v<T, rq::Terminate>) {
          field = 4;
          w.bytes_field(1, v.session_id);
        } else if constexpr (std::is_same_v<T, rq::Interrupt>) {
          field = 5;
          w.bytes_field(1, v.session_id);
          w.tag(2, WireType::Len);
          w.varint(ctrl_c_profile_encoded_len(v.profile));
          encode_ctrl_c_profile(v.profile, body);
        } else if constexpr (std::is_same_v<T, rq::AdoptKill>) {
          field = 6;
          if (!v.pids.empty()) {
            std::size_t n = 0;
            for (auto p : v.pids) n += ravelproc::wire::varint_size(p);
            w.tag(1, WireType::Len);
            w.varint(n);
            for (auto p : v.pids) w.varint(p);
          }
          if (v.reason) w.put_bytes(2, *v.reason);
        } else if constexpr (std::is_same_v<T, rq::Gc>) {
          field = 7;
          auto text = daemon::wire::gc_op_json(v.payload);
          if (!text) {
            failure = text.error();
            return;
          }
          w.bytes_field(1, *text);
        } else if constexpr (std::is_same_v<T, rq::Shutdown>) {
          field = 8;
          if (v.client_version) w.put_bytes(1, *v.client_version);
          if (v.expected_daemon) w.message_field(2, identity_body(*v.expected_daemon));
        } else if constexpr (std::is_same_v<T, rq::ReapOrphans>) {
          field = 9;
        } else if constexpr (std::is_same_v<T, rq::Metrics>) {
          field = 10;
        } else if constexpr (std::is_same_v<T, rq::ProcSnapshot>) {
          field = 11;
          w.uint_field(1, v.include_dead_since_ms);
        } else if constexpr (std::is_same_v<T, rq::AcquireClientLease>) {
          field = 12;
          w.message_field(1, identity_body(v.identity));
        } else if constexpr (std::is_same_v<T, rq::ReleaseClientLease>) {
          field = 13;
          w.message_field(1, identity_body(v.identity));
        } else if constexpr (std::is_same_v<T, rq::ApiSessionKill>) {
          field = 14;
          w.bytes_field(1, v.session_id);
        }
      },
      req);
  if (failure) return std::unexpected(*failure);
  return Member{field, std::move(body)};
}

common::Result<Member, WireError> response_member(const DaemonResponse& resp) {
  namespace rs = wire::response;
  std::string body;
  Writer w(body);
  std::uint32_t field = 0;
  std::optional<WireError> failure;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rs::Created>) {
          field = 1;
          body = session_member_body(v.session);
        } else if constexpr (std::is_same_v<T, rs::Session>) {
          field = 2;
          body = session_member_body(v.session);
        } else if constexpr (std::is_same_v<T, rs::LiveCwds>) {
          field = 3;
          for (const auto& p : v.paths) w.put_bytes(1, common::utf8::lossy(p.native()));
        } else if constexpr (std::is_same_v<T, rs::Terminated>) {
          field = 4;
          body = session_member_body(v.session);
        } else if constexpr (std::is_same_v<T, rs::Interrupted>) {
          field = 5;
          body = session_member_body(v.session);
        } else if constexpr (std::is_same_v<T, rs::AdoptKillAck>) {
          field = 6;
          w.uint_field(1, static_cast<std::uint32_t>(v.accepted));
        } else if constexpr (std::is_same_v<T, rs::Gc>) {
          field = 7;
          w.bytes_field(1, strict_json::to_text(v.reply.value()));
        } else if constexpr (std::is_same_v<T, rs::ShutdownAck>) {
          field = 8;
          w.uint_field(1, v.pid);
        } else if constexpr (std::is_same_v<T, rs::Error>) {
          field = 9;
          w.bytes_field(1, v.message);
        } else if constexpr (std::is_same_v<T, rs::ReapOrphansAck>) {
          field = 10;
          w.uint_field(1, v.found);
          w.uint_field(2, v.reaped);
        } else if constexpr (std::is_same_v<T, rs::Metrics>) {
          field = 11;
          w.uint_field(1, v.pid);
          if (!(v.cpu_pct == 0.0f)) {
            std::uint32_t bits;
            std::memcpy(&bits, &v.cpu_pct, 4);
            w.put_fixed32(2, bits);
          }
        } else if constexpr (std::is_same_v<T, rs::ProcSnapshot>) {
          field = 12;
          strict_json::Writer jw;
          jw.value(v.snapshot);
          w.bytes_field(1, jw.str());
        } else if constexpr (std::is_same_v<T, rs::ClientLeaseAcquired>) {
          field = 13;
          w.uint_field(1, static_cast<std::uint32_t>(v.lease_count));
        } else if constexpr (std::is_same_v<T, rs::ClientLeaseReleased>) {
          field = 14;
          w.uint_field(1, static_cast<std::uint32_t>(v.lease_count));
        } else if constexpr (std::is_same_v<T, rs::ApiSessionKilled>) {
          field = 15;
          w.bytes_field(1, v.session_id);
        }
      },
      resp);
  if (failure) return std::unexpected(*failure);
  return Member{field, std::move(body)};
}

common::Result<Member, WireError> worker_client_member(const WorkerClientMessage& m) {
  std::string body;
  Writer w(body);
  std::uint32_t field = static_cast<std::uint32_t>(m.index()) + 1;
  std::optional<WireError> failure;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, wire::worker::Attach>) {
          if (v.terminal) {
            try {
              nlohmann::json j = *v.terminal;
              w.put_bytes(1, j.dump());
            } catch (const std::exception& e) {
              failure = WireError::json(e.what());
              return;
            }
          }
          if (v.rows) w.put_varint(2, *v.rows);
          if (v.cols) w.put_varint(3, *v.cols);
        } else if constexpr (std::is_same_v<T, wire::worker::Input>) {
          w.bytes_field(1, v.data_b64);
          w.bool_field(2, v.submit);
        } else if constexpr (std::is_same_v<T, wire::worker::Resize>) {
          w.uint_field(1, v.rows);
          w.uint_field(2, v.cols);
        } else {
          if (v.profile) {
            w.tag(1, WireType::Len);
            w.varint(ctrl_c_profile_encoded_len(*v.profile));
            encode_ctrl_c_profile(*v.profile, body);
          }
        }
      },
      m);
  if (failure) return std::unexpected(*failure);
  return Member{field, std::move(body)};
}

common::Result<Member, WireError> worker_server_member(const WorkerServerMessage& m) {
  std::string body;
  Writer w(body);
  std::uint32_t field = static_cast<std::uint32_t>(m.index()) + 1;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, wire::worker::Attached>)
          body = session_member_body(v.session);
        else if constexpr (std::is_same_v<T, wire::worker::Output>)
          w.bytes_field(1, v.data_b64);
        else if constexpr (std::is_same_v<T, wire::worker::Exited>)
          w.int_field(1, v.exit_code);
        else
          w.bytes_field(1, v.message);
      },
      m);
  return Member{field, std::move(body)};
}

common::Result<ClientToDaemon, DecodeError> decode_client_to_daemon_envelope(
    std::string_view payload) {
  ClientToDaemon e;
  if (auto s =
          decode_envelope(payload, "ClientToDaemon", "request", 14, true, e.request, &e.request_id);
      !s)
    return std::unexpected(s.error());
  return e;
}

common::Result<DaemonToClient, DecodeError> decode_daemon_to_client_envelope(
    std::string_view payload) {
  DaemonToClient e;
  if (auto s = decode_envelope(payload, "DaemonToClient", "response", 15, true, e.response,
                               &e.request_id);
      !s)
    return std::unexpected(s.error());
  return e;
}

namespace {

constexpr const char* kRequestMessages[] = {"",
                                            "CreateRequest",
                                            "SessionRequest",
                                            "ListLiveCwdsRequest",
                                            "TerminateRequest",
                                            "InterruptRequest",
                                            "AdoptKillRequest",
                                            "GcRequest",
                                            "ShutdownRequest",
                                            "ReapOrphansRequest",
                                            "MetricsRequest",
                                            "ProcSnapshotRequest",
                                            "AcquireClientLeaseRequest",
                                            "ReleaseClientLeaseRequest",
                                            "ApiSessionKillRequest"};
constexpr const char* kResponseMessages[] = {"",
                                             "CreatedResponse",
                                             "SessionResponse",
                                             "LiveCwdsResponse",
                                             "TerminatedResponse",
                                             "InterruptedResponse",
                                             "AdoptKillAckResponse",
                                             "GcResponse",
                                             "ShutdownAckResponse",
                                             "ErrorResponse",
                                             "ReapOrphansAckResponse",
                                             "MetricsResponse",
                                             "ProcSnapshotResponse",
                                             "ClientLeaseAcquiredResponse",
                                             "ClientLeaseReleasedResponse",
                                             "ApiSessionKilledResponse"};

// Every field of one member message, handed to `f`.
template <class F>
common::Result<void, DecodeError> member_fields(std::string_view body, const char*, F&& f) {
  auto s = each_field(body, 1, [&](const Field& fld) -> DResult { return f(fld); });
  if (!s) return std::unexpected(s.error());
  return {};
}

common::Result<DaemonRequest, DecodeError> read_request_member(const Member& m,
                                                               std::optional<WireError>& conv) {
  namespace rq = wire::request;
  const char* M = kRequestMessages[m.field];
  std::string text;
  auto text_field = [&](const char* name) {
    return [&, name](const Field& f) -> DResult {
      if (f.number == 1) text = DORV_TRY(get_string(f, M, name));
      return {};
    };
  };
  switch (m.field) {
    case 1: {
      if (auto s = member_fields(m.body, M, text_field("spec_json")); !s)
        return std::unexpected(s.error());
      auto spec = launch_plan::worker_launch_spec_from_slice(text);
      if (!spec) {
        conv = WireError::json(spec.error().message());
        return DaemonRequest{};
      }
      return DaemonRequest{rq::Create{std::move(*spec)}};
    }
    case 2:
    case 4:
    case 14: {
      if (auto s = member_fields(m.body, M, text_field("session_id")); !s)
        return std::unexpected(s.error());
      if (m.field == 2) return DaemonRequest{rq::Session{text}};
      if (m.field == 4) return DaemonRequest{rq::Terminate{text}};
      return DaemonRequest{rq::ApiSessionKill{text}};
    }
    case 3:
      return DaemonRequest{rq::ListLiveCwds{}};
    case 9:
      return DaemonRequest{rq::ReapOrphans{}};
    case 10:
      return DaemonRequest{rq::Metrics{}};
    case 5: {
      rq::Interrupt r;
      std::optional<std::string> profile;
      auto s = member_fields(m.body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) r.session_id = DORV_TRY(get_string(f, M, "session_id"));
        if (f.number == 2) {
          if (auto w = want(f, WireType::Len, M, "profile"); !w) return w;
          if (!profile) profile.emplace();
          profile->append(f.bytes);
        }
        return {};
      });
      if (!s) return std::unexpected(s.error());
      if (!profile) {
        conv = WireError::missing("ctrl-c profile");
        return DaemonRequest{};
      }
      auto p = decode_ctrl_c_profile(*profile, 2);
      if (!p) return std::unexpected(outward(p.error(), M, "profile"));
      r.profile = *p;
      return DaemonRequest{std::move(r)};
    }
    case 6: {
      rq::AdoptKill r;
      auto s = member_fields(m.body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) {
          if (f.type == WireType::Varint) {
            r.pids.push_back(static_cast<std::uint32_t>(f.value));
            return {};
          }
          if (auto w = want(f, WireType::Len, M, "pids"); !w) return w;
          std::string_view run = f.bytes;
          while (!run.empty()) {
            std::size_t used = 0;
            auto v = ravelproc::wire::decode_varint(run, &used);
            if (!v) return std::unexpected(at(M, "pids", v.error().text));
            r.pids.push_back(static_cast<std::uint32_t>(*v));
            run.remove_prefix(used);
          }
        }
        if (f.number == 2) {
          auto v = DORV_TRY(get_string(f, M, "reason"));
          r.reason = std::move(v);
        }
        return {};
      });
      if (!s) return std::unexpected(s.error());
      return DaemonRequest{std::move(r)};
    }
    case 7: {
      if (auto s = member_fields(m.body, M, text_field("payload_json")); !s)
        return std::unexpected(s.error());
      auto op = strict_json::parse<wire::GcOp>(text);
      if (!op) {
        conv = WireError::json(op.error().message());
        return DaemonRequest{};
      }
      return DaemonRequest{rq::Gc{std::move(*op)}};
    }
    case 8: {
      rq::Shutdown r;
      std::optional<std::string> identity;
      auto s = member_fields(m.body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) {
          auto v = DORV_TRY(get_string(f, M, "client_version"));
          r.client_version = std::move(v);
        }
        if (f.number == 2) {
          if (auto w = want(f, WireType::Len, M, "expected_daemon"); !w) return w;
          if (!identity) identity.emplace();
          identity->append(f.bytes);
        }
        return {};
      });
      if (!s) return std::unexpected(s.error());
      if (identity) {
        auto id = decode_identity(*identity, 2);
        if (!id) return std::unexpected(outward(id.error(), M, "expected_daemon"));
        r.expected_daemon = *id;
      }
      return DaemonRequest{std::move(r)};
    }
    case 11: {
      rq::ProcSnapshot r;
      auto s = member_fields(m.body, M, [&](const Field& f) -> DResult {
        if (f.number == 1)
          r.include_dead_since_ms = DORV_TRY(get_varint(f, M, "include_dead_since_ms"));
        return {};
      });
      if (!s) return std::unexpected(s.error());
      return DaemonRequest{r};
    }
    default: {  // 12, 13
      std::optional<std::string> identity;
      auto s = member_fields(m.body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) {
          if (auto w = want(f, WireType::Len, M, "identity"); !w) return w;
          if (!identity) identity.emplace();
          identity->append(f.bytes);
        }
        return {};
      });
      if (!s) return std::unexpected(s.error());
      if (!identity) {
        conv = WireError::missing("client process identity");
        return DaemonRequest{};
      }
      auto id = decode_identity(*identity, 2);
      if (!id) return std::unexpected(outward(id.error(), M, "identity"));
      if (m.field == 12) return DaemonRequest{rq::AcquireClientLease{*id}};
      return DaemonRequest{rq::ReleaseClientLease{*id}};
    }
  }
}

// The (session_json, session) pair of a session-carrying member.
common::Result<std::pair<std::string, std::optional<SessionSnapshotMsg>>, DecodeError>
read_session_pair(std::string_view body, const char* M) {
  std::string json;
  std::optional<std::string> msg;
  auto s = member_fields(body, M, [&](const Field& f) -> DResult {
    if (f.number == 1) json = DORV_TRY(get_string(f, M, "session_json"));
    if (f.number == 2) {
      if (auto w = want(f, WireType::Len, M, "session"); !w) return w;
      if (!msg) msg.emplace();
      msg->append(f.bytes);
    }
    return {};
  });
  if (!s) return std::unexpected(s.error());
  std::optional<SessionSnapshotMsg> session;
  if (msg) {
    auto d = decode_session(*msg, 2);
    if (!d) return std::unexpected(outward(d.error(), M, "session"));
    session = std::move(*d);
  }
  return std::pair{std::move(json), std::move(session)};
}

common::Result<DaemonResponse, WireError> read_response_member(const Member& m) {
  namespace rs = wire::response;
  const char* M = kResponseMessages[m.field];
  auto fail = [&](DecodeError e) {
    return std::unexpected(decode_failure(outward(std::move(e), "DaemonToClient", "response")));
  };
  auto u32s = [&](std::uint32_t& a, const char* na, std::uint32_t* b, const char* nb) -> DResult {
    return member_fields(m.body, M, [&](const Field& f) -> DResult {
      if (f.number == 1) {
        auto v = DORV_TRY(get_varint(f, M, na));
        a = static_cast<std::uint32_t>(v);
      }
      if (b && f.number == 2) {
        auto v = DORV_TRY(get_varint(f, M, nb));
        *b = static_cast<std::uint32_t>(v);
      }
      return {};
    });
  };
  auto text1 = [&](std::string& out, const char* name) -> DResult {
    return member_fields(m.body, M, [&](const Field& f) -> DResult {
      if (f.number == 1) out = DORV_TRY(get_string(f, M, name));
      return {};
    });
  };
  switch (m.field) {
    case 1:
    case 2:
    case 4:
    case 5: {
      auto pair = read_session_pair(m.body, M);
      if (!pair) return fail(pair.error());
      auto s = session_from_proto(std::move(pair->first), std::move(pair->second));
      if (!s) return std::unexpected(s.error());
      if (m.field == 1) return DaemonResponse{rs::Created{std::move(*s)}};
      if (m.field == 2) return DaemonResponse{rs::Session{std::move(*s)}};
      if (m.field == 4) return DaemonResponse{rs::Terminated{std::move(*s)}};
      return DaemonResponse{rs::Interrupted{std::move(*s)}};
    }
    case 3: {
      rs::LiveCwds r;
      auto s = member_fields(m.body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) {
          auto v = DORV_TRY(get_string(f, M, "paths"));
          r.paths.emplace_back(std::move(v));
        }
        return {};
      });
      if (!s) return fail(s.error());
      return DaemonResponse{std::move(r)};
    }
    case 6: {
      std::uint32_t n = 0;
      if (auto s = u32s(n, "accepted", nullptr, nullptr); !s) return fail(s.error());
      return DaemonResponse{rs::AdoptKillAck{n}};
    }
    case 7: {
      std::string text;
      if (auto s = text1(text, "reply_json"); !s) return fail(s.error());
      auto reply = gc_reply_from_json(text);
      if (!reply) return std::unexpected(reply.error());
      return DaemonResponse{rs::Gc{std::move(*reply)}};
    }
    case 8: {
      std::uint32_t pid = 0;
      if (auto s = u32s(pid, "pid", nullptr, nullptr); !s) return fail(s.error());
      return DaemonResponse{rs::ShutdownAck{pid}};
    }
    case 9: {
      std::string text;
      if (auto s = text1(text, "message"); !s) return fail(s.error());
      return DaemonResponse{rs::Error{std::move(text)}};
    }
    case 10: {
      rs::ReapOrphansAck r;
      if (auto s = u32s(r.found, "found", &r.reaped, "reaped"); !s) return fail(s.error());
      return DaemonResponse{r};
    }
    case 11: {
      rs::Metrics r;
      auto s = member_fields(m.body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) {
          auto v = DORV_TRY(get_varint(f, M, "pid"));
          r.pid = static_cast<std::uint32_t>(v);
        }
        if (f.number == 2) {
          if (auto w = want(f, WireType::Fixed32, M, "cpu_pct"); !w) return w;
          std::uint32_t bits = static_cast<std::uint32_t>(f.value);
          std::memcpy(&r.cpu_pct, &bits, 4);
        }
        return {};
      });
      if (!s) return fail(s.error());
      return DaemonResponse{r};
    }
    case 12: {
      std::string text;
      if (auto s = text1(text, "snapshot_json"); !s) return fail(s.error());
      auto snap = proc_snapshot_from_json(text);
      if (!snap) return std::unexpected(snap.error());
      return DaemonResponse{rs::ProcSnapshot{std::move(*snap)}};
    }
    case 13:
    case 14: {
      std::uint32_t n = 0;
      if (auto s = u32s(n, "lease_count", nullptr, nullptr); !s) return fail(s.error());
      if (m.field == 13) return DaemonResponse{rs::ClientLeaseAcquired{n}};
      return DaemonResponse{rs::ClientLeaseReleased{n}};
    }
    default: {
      std::string text;
      if (auto s = text1(text, "session_id"); !s) return fail(s.error());
      return DaemonResponse{rs::ApiSessionKilled{std::move(text)}};
    }
  }
}

}  // namespace

common::Result<DaemonRequest, WireError> decode_client_to_daemon(std::string_view payload,
                                                                 std::uint32_t protocol) {
  if (protocol == wire::kJsonPayload) {
    auto r = wire::deserialize_daemon_request(payload);
    if (!r) return std::unexpected(WireError::json(r.error().message()));
    return std::move(*r);
  }
  if (protocol != wire::kProtobufPayload) return std::unexpected(WireError::protocol(protocol));
  auto env = decode_client_to_daemon_envelope(payload);
  if (!env) return std::unexpected(decode_failure(env.error()));
  if (!env->request) return std::unexpected(WireError::missing("daemon request"));
  std::optional<WireError> conv;
  auto req = read_request_member(*env->request, conv);
  if (!req)
    return std::unexpected(decode_failure(outward(req.error(), "ClientToDaemon", "request")));
  if (conv) return std::unexpected(*conv);
  return std::move(*req);
}

common::Result<DaemonResponse, WireError> decode_daemon_to_client(std::string_view payload,
                                                                  std::uint32_t protocol) {
  if (protocol == wire::kJsonPayload) {
    auto r = wire::deserialize_daemon_response(payload);
    if (!r) return std::unexpected(WireError::json(r.error().message()));
    return std::move(*r);
  }
  if (protocol != wire::kProtobufPayload) return std::unexpected(WireError::protocol(protocol));
  auto env = decode_daemon_to_client_envelope(payload);
  if (!env) return std::unexpected(decode_failure(env.error()));
  if (!env->response) return std::unexpected(WireError::missing("daemon response"));
  return read_response_member(*env->response);
}

namespace {
// The one member of a worker envelope, or the reason there is none.
common::Result<Member, WireError> worker_member(std::string_view payload, const char* envelope,
                                                const char* missing) {
  std::optional<Member> member;
  if (auto s = decode_envelope(payload, envelope, "message", 4, false, member, nullptr); !s)
    return std::unexpected(decode_failure(s.error()));
  if (!member) return std::unexpected(WireError::missing(missing));
  return std::move(*member);
}
}  // namespace

common::Result<WorkerClientMessage, WireError> decode_worker_client_payload(
    std::string_view payload, std::uint32_t protocol) {
  if (protocol == wire::kJsonPayload) {
    auto r = wire::deserialize_worker_client(payload);
    if (!r) return std::unexpected(WireError::json(r.error().message()));
    return std::move(*r);
  }
  if (protocol != wire::kProtobufPayload) return std::unexpected(WireError::protocol(protocol));
  auto member = worker_member(payload, "WorkerClientEnvelope", "worker client message");
  if (!member) return std::unexpected(member.error());
  auto fail = [&](DecodeError e) {
    return std::unexpected(
        decode_failure(outward(std::move(e), "WorkerClientEnvelope", "message")));
  };
  switch (member->field) {
    case 1: {
      constexpr const char* M = "WorkerAttachRequest";
      std::optional<std::string> terminal;
      std::optional<std::uint64_t> rows, cols;
      auto s = member_fields(member->body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) {
          auto v = DORV_TRY(get_string(f, M, "terminal_json"));
          terminal = std::move(v);
        }
        if (f.number == 2) rows = DORV_TRY(get_varint(f, M, "rows"));
        if (f.number == 3) cols = DORV_TRY(get_varint(f, M, "cols"));
        return {};
      });
      if (!s) return fail(s.error());
      wire::worker::Attach a;
      if (terminal) {
        try {
          a.terminal = nlohmann::json::parse(*terminal).get<wire::TerminalCapabilities>();
        } catch (const std::exception& e) {
          return std::unexpected(WireError::json(e.what()));
        }
      }
      if (rows) {
        std::uint32_t v = static_cast<std::uint32_t>(*rows);
        if (v > 65535) return std::unexpected(WireError::u16("attach.rows", v));
        a.rows = static_cast<std::uint16_t>(v);
      }
      if (cols) {
        std::uint32_t v = static_cast<std::uint32_t>(*cols);
        if (v > 65535) return std::unexpected(WireError::u16("attach.cols", v));
        a.cols = static_cast<std::uint16_t>(v);
      }
      return WorkerClientMessage{std::move(a)};
    }
    case 2: {
      constexpr const char* M = "WorkerInputRequest";
      wire::worker::Input in;
      auto s = member_fields(member->body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) in.data_b64 = DORV_TRY(get_string(f, M, "data_b64"));
        if (f.number == 2) {
          auto v = DORV_TRY(get_varint(f, M, "submit"));
          in.submit = v != 0;
        }
        return {};
      });
      if (!s) return fail(s.error());
      return WorkerClientMessage{std::move(in)};
    }
    case 3: {
      constexpr const char* M = "WorkerResizeRequest";
      std::uint32_t rows = 0, cols = 0;
      auto s = member_fields(member->body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) {
          auto v = DORV_TRY(get_varint(f, M, "rows"));
          rows = static_cast<std::uint32_t>(v);
        }
        if (f.number == 2) {
          auto v = DORV_TRY(get_varint(f, M, "cols"));
          cols = static_cast<std::uint32_t>(v);
        }
        return {};
      });
      if (!s) return fail(s.error());
      if (rows > 65535) return std::unexpected(WireError::u16("resize.rows", rows));
      if (cols > 65535) return std::unexpected(WireError::u16("resize.cols", cols));
      return WorkerClientMessage{
          wire::worker::Resize{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)}};
    }
    default: {
      constexpr const char* M = "WorkerInterruptRequest";
      std::optional<std::string> profile;
      auto s = member_fields(member->body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) {
          if (auto w = want(f, WireType::Len, M, "profile"); !w) return w;
          if (!profile) profile.emplace();
          profile->append(f.bytes);
        }
        return {};
      });
      if (!s) return fail(s.error());
      wire::worker::Interrupt in;
      if (profile) {
        auto p = decode_ctrl_c_profile(*profile, 2);
        if (!p) return fail(outward(p.error(), M, "profile"));
        in.profile = *p;
      }
      return WorkerClientMessage{std::move(in)};
    }
  }
}

common::Result<WorkerServerMessage, WireError> decode_worker_server_payload(
    std::string_view payload, std::uint32_t protocol) {
  if (protocol == wire::kJsonPayload) {
    auto r = wire::deserialize_worker_server(payload);
    if (!r) return std::unexpected(WireError::json(r.error().message()));
    return std::move(*r);
  }
  if (protocol != wire::kProtobufPayload) return std::unexpected(WireError::protocol(protocol));
  auto member = worker_member(payload, "WorkerServerEnvelope", "worker server message");
  if (!member) return std::unexpected(member.error());
  auto fail = [&](DecodeError e) {
    return std::unexpected(
        decode_failure(outward(std::move(e), "WorkerServerEnvelope", "message")));
  };
  switch (member->field) {
    case 1: {
      auto pair = read_session_pair(member->body, "WorkerAttachedResponse");
      if (!pair) return fail(pair.error());
      auto s = session_from_proto(std::move(pair->first), std::move(pair->second));
      if (!s) return std::unexpected(s.error());
      return WorkerServerMessage{wire::worker::Attached{std::move(*s)}};
    }
    case 3: {
      constexpr const char* M = "WorkerExitedResponse";
      std::int32_t code = 0;
      auto s = member_fields(member->body, M, [&](const Field& f) -> DResult {
        if (f.number == 1) {
          auto v = DORV_TRY(get_varint(f, M, "exit_code"));
          code = static_cast<std::int32_t>(v);
        }
        return {};
      });
      if (!s) return fail(s.error());
      return WorkerServerMessage{wire::worker::Exited{code}};
    }
    default: {
      const char* M = member->field == 2 ? "WorkerOutputResponse" : "WorkerErrorResponse";
      std::string text;
      auto s = member_fields(member->body, M, [&](const Field& f) -> DResult {
        if (f.number == 1)
          text = DORV_TRY(get_string(f, M, member->field == 2 ? "data_b64" : "message"));
        return {};
      });
      if (!s) return fail(s.error());
      if (member->field == 2) return WorkerServerMessage{wire::worker::Output{std::move(text)}};
      return WorkerServerMessage{wire::worker::Error{std::move(text)}};
    }
  }
}

}  // namespace dorv::proto::dorv_v1
