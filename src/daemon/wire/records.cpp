#include "daemon/wire/records.hpp"
#include "common/ascii.hpp"
#include "common/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"
#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::wire {

using strict_json::Field;
using strict_json::Presence;
using strict_json::Reader;
using strict_json::Record;
using strict_json::Status;
using strict_json::Writer;

namespace {

constexpr std::string_view kRequestOps[] = {"create",
                                            "session",
                                            "list_live_cwds",
                                            "terminate",
                                            "api_session_kill",
                                            "interrupt",
                                            "adopt_kill",
                                            "gc",
                                            "shutdown",
                                            "reap_orphans",
                                            "metrics",
                                            "proc_snapshot",
                                            "acquire_client_lease",
                                            "release_client_lease"};
constexpr std::string_view kRequestNames[] = {"Create",
                                              "Session",
                                              "ListLiveCwds",
                                              "Terminate",
                                              "ApiSessionKill",
                                              "Interrupt",
                                              "AdoptKill",
                                              "Gc",
                                              "Shutdown",
                                              "ReapOrphans",
                                              "Metrics",
                                              "ProcSnapshot",
                                              "AcquireClientLease",
                                              "ReleaseClientLease"};
constexpr std::string_view kResponseOps[] = {"created",
                                             "session",
                                             "live_cwds",
                                             "terminated",
                                             "api_session_killed",
                                             "interrupted",
                                             "adopt_kill_ack",
                                             "gc",
                                             "shutdown_ack",
                                             "reap_orphans_ack",
                                             "metrics",
                                             "proc_snapshot",
                                             "client_lease_acquired",
                                             "client_lease_released",
                                             "error"};
constexpr std::string_view kResponseNames[] = {"Created",
                                               "Session",
                                               "LiveCwds",
                                               "Terminated",
                                               "ApiSessionKilled",
                                               "Interrupted",
                                               "AdoptKillAck",
                                               "Gc",
                                               "ShutdownAck",
                                               "ReapOrphansAck",
                                               "Metrics",
                                               "ProcSnapshot",
                                               "ClientLeaseAcquired",
                                               "ClientLeaseReleased",
                                               "Error"};
constexpr std::string_view kWorkerClientOps[] = {"attach", "input", "resize", "interrupt"};
constexpr std::string_view kWorkerServerOps[] = {"attached", "output", "exited", "error"};
constexpr std::string_view kKinds[] = {"subprocess", "pty"};

Status read_kind(Reader& r, SessionKind& out) {
  auto i = r.read_variant(kKinds);
  if (!i) return std::unexpected(std::move(i.error()));
  out = *i == 0 ? SessionKind::Subprocess : SessionKind::Pty;
  return {};
}

Status read_count(Reader& r, std::uint64_t& out) {
  return r.read_unsigned(out, UINT64_MAX, "usize");
}

Status read_paths(Reader& r, std::vector<std::filesystem::path>& out) {
  out.clear();
  return r.read_array([&](Reader& e) -> Status {
    if (e.peek() != strict_json::Kind::string)
      return std::unexpected(e.invalid_type_error("path string"));
    std::string s;
    if (auto st = e.read(s); !st) return st;
    out.emplace_back(std::move(s));
    return {};
  });
}

Status read_spec(Reader& r, WorkerLaunchSpec& out) {
  return launch_plan::read_json(r, out);
}

void write_kind(Writer& w, std::string_view key, SessionKind k) {
  w.field(key, kKinds[static_cast<int>(k)]);
}

Status read_flag(Reader& r, bool& out) {
  return r.read(out);
}
// A flag written only when set.
void write_set_flag(Writer& w, std::string_view key, bool v) {
  if (v) w.field(key, true);
}

using strict_json::defaulted;
using strict_json::defaulted_omitted;

constexpr auto profile_fields = [](auto& v, auto& o) {
  v("cli_pid", o.cli_pid, defaulted_omitted);
  v("cli_observed_at_ms", o.cli_observed_at_ms, defaulted_omitted);
  v("cli_handoff_at_ms", o.cli_handoff_at_ms, defaulted_omitted);
  v("cli_return_ready_at_ms", o.cli_return_ready_at_ms, defaulted_omitted);
  v("cli_handoff_ms", o.cli_handoff_ms, defaulted_omitted);
  v("daemon_received_at_ms", o.daemon_received_at_ms, defaulted_omitted);
  v("daemon_kill_started_at_ms", o.daemon_kill_started_at_ms, defaulted_omitted);
  v("daemon_kill_finished_at_ms", o.daemon_kill_finished_at_ms, defaulted_omitted);
  v("daemon_kill_ms", o.daemon_kill_ms, defaulted_omitted);
  v.custom("fast_path", o.fast_path, defaulted, read_flag, write_set_flag);
};
constexpr strict_json::Fields kProfile{"struct CtrlCProfile", profile_fields};

constexpr auto identity_fields = [](auto& v, auto& o) {
  v("pid", o.pid);
  v("start_time", o.start_time);
};
constexpr strict_json::Fields kIdentity{"struct ProcessIdentity", identity_fields};

constexpr auto session_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v.custom("kind", o.kind, strict_json::required, read_kind, write_kind);
  v("backend", o.backend, defaulted);
  v("launch_mode", o.launch_mode, defaulted);
  v("repo_root", o.repo_root, defaulted);
  v("command", o.command, defaulted);
  v("cwd", o.cwd, defaulted);
  v("name", o.name, defaulted);
  v("created_at", o.created_at, defaulted);
  v("detachable", o.detachable, defaulted);
  v("background", o.background, defaulted);
  v("attachable", o.attachable, defaulted);
  v("repeat_interval_secs", o.repeat_interval_secs, defaulted);
  v("repeat_next_run_at", o.repeat_next_run_at, defaulted);
  v("repeat_running", o.repeat_running, defaulted);
  v("daemon_pid", o.daemon_pid);
  v("worker_pid", o.worker_pid);
  v("worker_port", o.worker_port);
  v("root_pid", o.root_pid, defaulted);
  v("daemon_pid_start", o.daemon_pid_start, defaulted);
  v("worker_pid_start", o.worker_pid_start, defaulted);
  v("root_pid_start", o.root_pid_start, defaulted);
  v("exit_code", o.exit_code, defaulted);
  v("exited_at", o.exited_at, defaulted);
  v("ctrl_c", o.ctrl_c, defaulted_omitted);
};
constexpr strict_json::Fields kSession{"struct SessionSnapshot", session_fields};

std::string shape(std::string_view unio, std::string_view name) {
  return fmt::format("struct variant {}::{}", unio, name);
}

bool path_is_text(const std::filesystem::path& p) {
  return common::utf8::valid(p.native());
}

common::Result<std::string> spec_json(const WorkerLaunchSpec& spec) {
  return launch_plan::worker_launch_spec_to_json(spec, launch_plan::Layout::Compact);
}

std::string quote(std::string_view s) {
  return strict_json::quoted(s);
}

template <class T>
std::string opt_debug(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>)
    return "Some(" + quote(*v) + ")";
  else
    return fmt::format("Some({})", *v);
}

std::string describe_profile(const CtrlCProfile& p) {
  return fmt::format(
      "CtrlCProfile {{ cli_pid: {}, cli_observed_at_ms: {}, cli_handoff_at_ms: {}, "
      "cli_return_ready_at_ms: {}, cli_handoff_ms: {}, daemon_received_at_ms: {}, "
      "daemon_kill_started_at_ms: {}, daemon_kill_finished_at_ms: {}, daemon_kill_ms: {}, "
      "fast_path: {} }}",
      opt_debug(p.cli_pid), opt_debug(p.cli_observed_at_ms), opt_debug(p.cli_handoff_at_ms),
      opt_debug(p.cli_return_ready_at_ms), opt_debug(p.cli_handoff_ms),
      opt_debug(p.daemon_received_at_ms), opt_debug(p.daemon_kill_started_at_ms),
      opt_debug(p.daemon_kill_finished_at_ms), opt_debug(p.daemon_kill_ms), p.fast_path);
}

}  // namespace

std::string GcReply::op() const {
  if (value.is_object()) {
    auto it = value.find("gc_op");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

GcReply GcReply::error(std::string_view message) {
  GcReply r;
  r.value = nlohmann::ordered_json::object();
  r.value["gc_op"] = "error";
  r.value["message"] = std::string(message);
  return r;
}

std::string_view request_op(const DaemonRequest& r) {
  return kRequestOps[r.index()];
}
std::string_view response_op(const DaemonResponse& r) {
  return kResponseOps[r.index()];
}

std::string WireError::message() const {
  return fmt_wire_error(*this);
}

std::string fmt_wire_error(const WireError& e) {
  using K = WireError::Kind;
  switch (e.kind) {
    case K::MissingPayload:
      return fmt::format("missing {} {} payload", e.text, kProtobufWord);
    case K::UnsupportedPayloadProtocol:
      return fmt::format("unsupported dorv payload_protocol 0x{:08x}", e.code);
    case K::UnsupportedWireMode:
      return fmt::format("unsupported DORV_DAEMON_WIRE value {}; expected json or {}",
                         quote(e.text), kProtobufWord);
    case K::InvalidFrameLine:
      return "invalid dorv daemon frame line: " + e.text;
    case K::JsonConversion:
      return "json conversion failed: " + e.text;
    case K::Base64Decode:
      return "frame payload base64 decode failed: " + e.text;
    case K::ProtobufDecode:
      return fmt::format("{} decode failed: {}", kProtobufWord, e.text);
    case K::InvalidSessionKind:
      return fmt::format("invalid session kind enum value {}", e.session_kind);
    case K::ValueExceedsU16:
      return fmt::format("{} value {} exceeds u16::MAX", e.text, e.code);
  }
  return {};
}

// ---- record readers ----

Status read_json(Reader& r, CtrlCProfile& out) {
  out = {};
  return kProfile.read(r, out);
}

strict_json::Result<CtrlCProfile> read_ctrl_c_profile_json(Reader& r) {
  CtrlCProfile p;
  if (auto s = read_json(r, p); !s) return std::unexpected(std::move(s.error()));
  return p;
}

Status read_json(Reader& r, ProcessIdentity& out) {
  return kIdentity.read(r, out);
}

Status read_json(Reader& r, SessionSnapshot& out) {
  out = {};
  return kSession.read(r, out);
}

namespace {
Status read_tagged_object(Reader& r, nlohmann::ordered_json& out, std::string_view expected) {
  if (r.peek() != strict_json::Kind::object) return std::unexpected(r.invalid_type_error(expected));
  if (auto s = r.read(out); !s) return s;
  auto it = out.find("gc_op");
  if (it == out.end()) return std::unexpected(r.missing_field("gc_op"));
  if (!it->is_string())
    return std::unexpected(r.custom("invalid type: expected variant identifier"));
  return {};
}
}  // namespace

Status read_json(Reader& r, GcOp& out) {
  return read_tagged_object(r, out.value, "internally tagged enum GcOp");
}
Status read_json(Reader& r, GcReply& out) {
  return read_tagged_object(r, out.value, "internally tagged enum GcReply");
}

// ---- record writers ----

void write_json(Writer& w, const CtrlCProfile& p) {
  kProfile.write(w, p);
}

void write_json(Writer& w, const ProcessIdentity& p) {
  kIdentity.write(w, p);
}

void write_json(Writer& w, const SessionSnapshot& s) {
  kSession.write(w, s);
}

void write_json(Writer& w, const GcOp& op) {
  w.value(op.value);
}
void write_json(Writer& w, const GcReply& reply) {
  w.value(reply.value);
}

std::string session_snapshot_json(const SessionSnapshot& s, strict_json::Style style) {
  Writer w(style);
  write_json(w, s);
  return w.take();
}

strict_json::Result<SessionSnapshot> session_snapshot_from_json(std::string_view text) {
  return strict_json::parse<SessionSnapshot>(text);
}

// ---- unions ----

common::Result<std::string> request_to_json(const DaemonRequest& req) {
  Writer w;
  w.begin_object();
  w.field("op", request_op(req));
  std::optional<std::string> failure;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, request::Create>) {
          auto text = spec_json(v.spec);
          if (!text) {
            failure = text.error().message();
            return;
          }
          w.key("spec");
          w.raw(*text);
        } else if constexpr (std::is_same_v<T, request::Session> ||
                             std::is_same_v<T, request::Terminate> ||
                             std::is_same_v<T, request::ApiSessionKill>) {
          w.field("session_id", v.session_id);
        } else if constexpr (std::is_same_v<T, request::Interrupt>) {
          w.field("session_id", v.session_id);
          w.field("profile", v.profile);
        } else if constexpr (std::is_same_v<T, request::AdoptKill>) {
          w.field("pids", v.pids);
          w.field("reason", v.reason);
        } else if constexpr (std::is_same_v<T, request::Gc>) {
          w.field("payload", v.payload);
        } else if constexpr (std::is_same_v<T, request::Shutdown>) {
          w.field_if("client_version", v.client_version);
          w.field_if("expected_daemon", v.expected_daemon);
        } else if constexpr (std::is_same_v<T, request::ProcSnapshot>) {
          w.field("include_dead_since_ms", v.include_dead_since_ms);
        } else if constexpr (std::is_same_v<T, request::AcquireClientLease> ||
                             std::is_same_v<T, request::ReleaseClientLease>) {
          w.field("identity", v.identity);
        }
      },
      req);
  if (failure) return common::fail(*failure);
  w.end_object();
  return w.take();
}

common::Result<std::string> response_to_json(const DaemonResponse& resp) {
  Writer w;
  w.begin_object();
  w.field("op", response_op(resp));
  std::optional<std::string> failure;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, response::Created> ||
                      std::is_same_v<T, response::Session> ||
                      std::is_same_v<T, response::Terminated> ||
                      std::is_same_v<T, response::Interrupted>) {
          w.field("session", v.session);
        } else if constexpr (std::is_same_v<T, response::LiveCwds>) {
          w.key("paths");
          w.begin_array();
          for (const auto& p : v.paths) {
            if (!path_is_text(p)) {
              failure = "path contains invalid UTF-8 characters";
              return;
            }
            w.value(p.native());
          }
          w.end_array();
        } else if constexpr (std::is_same_v<T, response::ApiSessionKilled>) {
          w.field("session_id", v.session_id);
        } else if constexpr (std::is_same_v<T, response::AdoptKillAck>) {
          w.field("accepted", v.accepted);
        } else if constexpr (std::is_same_v<T, response::Gc>) {
          w.field("reply", v.reply);
        } else if constexpr (std::is_same_v<T, response::ShutdownAck>) {
          w.field("pid", v.pid);
        } else if constexpr (std::is_same_v<T, response::ReapOrphansAck>) {
          w.field("found", v.found);
          w.field("reaped", v.reaped);
        } else if constexpr (std::is_same_v<T, response::Metrics>) {
          w.field("pid", v.pid);
          w.field("cpu_pct", v.cpu_pct);
        } else if constexpr (std::is_same_v<T, response::ProcSnapshot>) {
          w.field("snapshot", v.snapshot);
        } else if constexpr (std::is_same_v<T, response::ClientLeaseAcquired> ||
                             std::is_same_v<T, response::ClientLeaseReleased>) {
          w.field("lease_count", v.lease_count);
        } else if constexpr (std::is_same_v<T, response::Error>) {
          w.field("message", v.message);
        }
      },
      resp);
  if (failure) return common::fail(*failure);
  w.end_object();
  return w.take();
}

common::Result<std::string> worker_client_to_json(const WorkerClientMessage& m) {
  Writer w;
  w.begin_object();
  w.field("op", kWorkerClientOps[m.index()]);
  std::optional<std::string> failure;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, worker::Attach>) {
          // Absent optional fields are left out, never written as null.
          if (v.terminal) {
            w.key("terminal");
            try {
              nlohmann::json j = *v.terminal;
              w.value(j);
            } catch (const std::exception& e) {
              failure = e.what();
            }
          }
          if (v.rows) w.field("rows", *v.rows);
          if (v.cols) w.field("cols", *v.cols);
        } else if constexpr (std::is_same_v<T, worker::Input>) {
          w.field("data_b64", v.data_b64);
          w.field("submit", v.submit);
        } else if constexpr (std::is_same_v<T, worker::Resize>) {
          w.field("rows", v.rows);
          w.field("cols", v.cols);
        } else if (v.profile) {
          w.field("profile", *v.profile);
        }
      },
      m);
  if (failure) return common::fail(*failure);
  w.end_object();
  return w.take();
}

common::Result<std::string> worker_server_to_json(const WorkerServerMessage& m) {
  Writer w;
  w.begin_object();
  w.field("op", kWorkerServerOps[m.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, worker::Attached>)
          w.field("session", v.session);
        else if constexpr (std::is_same_v<T, worker::Output>)
          w.field("data_b64", v.data_b64);
        else if constexpr (std::is_same_v<T, worker::Exited>)
          w.field("exit_code", v.exit_code);
        else
          w.field("message", v.message);
      },
      m);
  w.end_object();
  return w.take();
}

namespace {

// One variant of a union, read from the members the tag reader kept.
struct VariantReader {
  std::string expected;
  Status operator()(Reader& m, std::span<const Field> fields,
                    strict_json::FunctionRef<Status(Reader&, std::size_t)> field) const {
    Record rec{expected, fields};
    return m.read_record(rec, field);
  }
};

constexpr Field kSessionIdFields[] = {{"session_id"}};
constexpr Field kCreateFields[] = {{"spec"}};
constexpr Field kInterruptFields[] = {{"session_id"}, {"profile"}};
constexpr Field kAdoptFields[] = {{"pids"}, {"reason", Presence::defaulted}};
constexpr Field kGcFields[] = {{"payload"}};
constexpr Field kShutdownFields[] = {{"client_version", Presence::defaulted},
                                     {"expected_daemon", Presence::defaulted}};
constexpr Field kProcSnapshotFields[] = {{"include_dead_since_ms", Presence::defaulted}};
constexpr Field kIdentityOnly[] = {{"identity"}};

constexpr Field kSessionOnly[] = {{"session"}};
constexpr Field kPathsFields[] = {{"paths"}};
constexpr Field kAcceptedFields[] = {{"accepted"}};
constexpr Field kReplyFields[] = {{"reply"}};
constexpr Field kPidFields[] = {{"pid"}};
constexpr Field kReapFields[] = {{"found"}, {"reaped"}};
constexpr Field kMetricsFields[] = {{"pid"}, {"cpu_pct"}};
constexpr Field kSnapshotFields[] = {{"snapshot"}};
constexpr Field kLeaseFields[] = {{"lease_count"}};
constexpr Field kMessageFields[] = {{"message"}};

Status read_request_variant(Reader& m, std::size_t op, DaemonRequest& out) {
  VariantReader v{shape("DaemonRequest", kRequestNames[op])};
  switch (op) {
    case 0: {
      request::Create c;
      auto s = v(m, kCreateFields, [&](Reader& f, std::size_t) { return read_spec(f, c.spec); });
      if (s) out = std::move(c);
      return s;
    }
    case 1:
    case 3:
    case 4: {
      std::string id;
      auto s = v(m, kSessionIdFields, [&](Reader& f, std::size_t) { return f.read(id); });
      if (!s) return s;
      if (op == 1) out = request::Session{std::move(id)};
      if (op == 3) out = request::Terminate{std::move(id)};
      if (op == 4) out = request::ApiSessionKill{std::move(id)};
      return {};
    }
    case 5: {
      request::Interrupt r;
      auto s = v(m, kInterruptFields, [&](Reader& f, std::size_t i) -> Status {
        return i == 0 ? f.read(r.session_id) : read_json(f, r.profile);
      });
      if (s) out = std::move(r);
      return s;
    }
    case 6: {
      request::AdoptKill r;
      auto s = v(m, kAdoptFields, [&](Reader& f, std::size_t i) -> Status {
        return i == 0 ? f.read(r.pids) : f.read(r.reason);
      });
      if (s) out = std::move(r);
      return s;
    }
    case 7: {
      request::Gc r;
      auto s = v(m, kGcFields, [&](Reader& f, std::size_t) { return read_json(f, r.payload); });
      if (s) out = std::move(r);
      return s;
    }
    case 8: {
      request::Shutdown r;
      auto s = v(m, kShutdownFields, [&](Reader& f, std::size_t i) -> Status {
        return i == 0 ? f.read(r.client_version) : f.read(r.expected_daemon);
      });
      if (s) out = std::move(r);
      return s;
    }
    case 11: {
      request::ProcSnapshot r;
      auto s = v(m, kProcSnapshotFields,
                 [&](Reader& f, std::size_t) { return f.read(r.include_dead_since_ms); });
      if (s) out = r;
      return s;
    }
    case 12:
    case 13: {
      ProcessIdentity id;
      auto s = v(m, kIdentityOnly, [&](Reader& f, std::size_t) { return read_json(f, id); });
      if (!s) return s;
      if (op == 12)
        out = request::AcquireClientLease{id};
      else
        out = request::ReleaseClientLease{id};
      return {};
    }
    default: {
      // list_live_cwds, reap_orphans, metrics: members are ignored, elements refused.
      auto s = v(m, {}, [](Reader&, std::size_t) -> Status { return {}; });
      if (!s) return s;
      if (op == 2) out = request::ListLiveCwds{};
      if (op == 9) out = request::ReapOrphans{};
      if (op == 10) out = request::Metrics{};
      return {};
    }
  }
}

Status read_response_variant(Reader& m, std::size_t op, DaemonResponse& out) {
  VariantReader v{shape("DaemonResponse", kResponseNames[op])};
  switch (op) {
    case 0:
    case 1:
    case 3:
    case 5: {
      SessionSnapshot s;
      auto st = v(m, kSessionOnly, [&](Reader& f, std::size_t) { return read_json(f, s); });
      if (!st) return st;
      if (op == 0) out = response::Created{std::move(s)};
      if (op == 1) out = response::Session{std::move(s)};
      if (op == 3) out = response::Terminated{std::move(s)};
      if (op == 5) out = response::Interrupted{std::move(s)};
      return {};
    }
    case 2: {
      response::LiveCwds r;
      auto st = v(m, kPathsFields, [&](Reader& f, std::size_t) { return read_paths(f, r.paths); });
      if (st) out = std::move(r);
      return st;
    }
    case 4: {
      response::ApiSessionKilled r;
      auto st =
          v(m, kSessionIdFields, [&](Reader& f, std::size_t) { return f.read(r.session_id); });
      if (st) out = std::move(r);
      return st;
    }
    case 6: {
      response::AdoptKillAck r;
      auto st =
          v(m, kAcceptedFields, [&](Reader& f, std::size_t) { return read_count(f, r.accepted); });
      if (st) out = r;
      return st;
    }
    case 7: {
      response::Gc r;
      auto st = v(m, kReplyFields, [&](Reader& f, std::size_t) { return read_json(f, r.reply); });
      if (st) out = std::move(r);
      return st;
    }
    case 8: {
      response::ShutdownAck r;
      auto st = v(m, kPidFields, [&](Reader& f, std::size_t) { return f.read(r.pid); });
      if (st) out = r;
      return st;
    }
    case 9: {
      response::ReapOrphansAck r;
      auto st = v(m, kReapFields, [&](Reader& f, std::size_t i) {
        return i == 0 ? f.read(r.found) : f.read(r.reaped);
      });
      if (st) out = r;
      return st;
    }
    case 10: {
      response::Metrics r;
      auto st = v(m, kMetricsFields, [&](Reader& f, std::size_t i) {
        return i == 0 ? f.read(r.pid) : f.read(r.cpu_pct);
      });
      if (st) out = r;
      return st;
    }
    case 11: {
      response::ProcSnapshot r;
      auto st = v(m, kSnapshotFields, [&](Reader& f, std::size_t) { return f.read(r.snapshot); });
      if (st) out = std::move(r);
      return st;
    }
    case 12:
    case 13: {
      std::uint64_t n = 0;
      auto st = v(m, kLeaseFields, [&](Reader& f, std::size_t) { return read_count(f, n); });
      if (!st) return st;
      if (op == 12)
        out = response::ClientLeaseAcquired{n};
      else
        out = response::ClientLeaseReleased{n};
      return {};
    }
    default: {
      response::Error r;
      auto st = v(m, kMessageFields, [&](Reader& f, std::size_t) { return f.read(r.message); });
      if (st) out = std::move(r);
      return st;
    }
  }
}

template <class T, class F>
strict_json::Result<T> read_union(std::string_view text, std::span<const std::string_view> ops,
                                  std::string_view expected, F&& variant) {
  Reader r(text);
  T out;
  auto s = r.read_tagged("op", ops, expected,
                         [&](Reader& m, std::size_t op) -> Status { return variant(m, op, out); });
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

}  // namespace

strict_json::Result<DaemonRequest> deserialize_daemon_request(std::string_view text) {
  return read_union<DaemonRequest>(text, kRequestOps, "internally tagged enum DaemonRequest",
                                   read_request_variant);
}

strict_json::Result<DaemonResponse> deserialize_daemon_response(std::string_view text) {
  return read_union<DaemonResponse>(text, kResponseOps, "internally tagged enum DaemonResponse",
                                    read_response_variant);
}

namespace {
constexpr Field kAttachFields[] = {{"terminal", Presence::defaulted},
                                   {"rows", Presence::defaulted},
                                   {"cols", Presence::defaulted}};
constexpr Field kInputFields[] = {{"data_b64"}, {"submit"}};
constexpr Field kResizeFields[] = {{"rows"}, {"cols"}};
constexpr Field kProfileOnly[] = {{"profile", Presence::defaulted}};
constexpr Field kDataFields[] = {{"data_b64"}};
constexpr Field kExitFields[] = {{"exit_code"}};

Status read_terminal(Reader& f, std::optional<TerminalCapabilities>& out) {
  nlohmann::ordered_json j;
  if (auto s = f.read(j); !s) return s;
  if (j.is_null()) {
    out.reset();
    return {};
  }
  try {
    out = nlohmann::json::parse(j.dump()).get<TerminalCapabilities>();
  } catch (const std::exception& e) {
    return std::unexpected(f.custom(e.what()));
  }
  return {};
}
}  // namespace

strict_json::Result<WorkerClientMessage> deserialize_worker_client(std::string_view text) {
  return read_union<WorkerClientMessage>(
      text, kWorkerClientOps, "internally tagged enum WorkerClientMessage",
      [](Reader& m, std::size_t op, WorkerClientMessage& out) -> Status {
        static constexpr std::string_view names[] = {"Attach", "Input", "Resize", "Interrupt"};
        VariantReader v{shape("WorkerClientMessage", names[op])};
        switch (op) {
          case 0: {
            worker::Attach a;
            auto s = v(m, kAttachFields, [&](Reader& f, std::size_t i) -> Status {
              if (i == 0) return read_terminal(f, a.terminal);
              return i == 1 ? f.read(a.rows) : f.read(a.cols);
            });
            if (s) out = std::move(a);
            return s;
          }
          case 1: {
            worker::Input a;
            auto s = v(m, kInputFields, [&](Reader& f, std::size_t i) {
              return i == 0 ? f.read(a.data_b64) : f.read(a.submit);
            });
            if (s) out = std::move(a);
            return s;
          }
          case 2: {
            worker::Resize a;
            auto s = v(m, kResizeFields, [&](Reader& f, std::size_t i) {
              return i == 0 ? f.read(a.rows) : f.read(a.cols);
            });
            if (s) out = a;
            return s;
          }
          default: {
            worker::Interrupt a;
            auto s = v(m, kProfileOnly, [&](Reader& f, std::size_t) { return f.read(a.profile); });
            if (s) out = std::move(a);
            return s;
          }
        }
      });
}

strict_json::Result<WorkerServerMessage> deserialize_worker_server(std::string_view text) {
  return read_union<WorkerServerMessage>(
      text, kWorkerServerOps, "internally tagged enum WorkerServerMessage",
      [](Reader& m, std::size_t op, WorkerServerMessage& out) -> Status {
        static constexpr std::string_view names[] = {"Attached", "Output", "Exited", "Error"};
        VariantReader v{shape("WorkerServerMessage", names[op])};
        switch (op) {
          case 0: {
            worker::Attached a;
            auto s =
                v(m, kSessionOnly, [&](Reader& f, std::size_t) { return read_json(f, a.session); });
            if (s) out = std::move(a);
            return s;
          }
          case 1: {
            worker::Output a;
            auto s = v(m, kDataFields, [&](Reader& f, std::size_t) { return f.read(a.data_b64); });
            if (s) out = std::move(a);
            return s;
          }
          case 2: {
            worker::Exited a;
            auto s = v(m, kExitFields, [&](Reader& f, std::size_t) { return f.read(a.exit_code); });
            if (s) out = a;
            return s;
          }
          default: {
            worker::Error a;
            auto s =
                v(m, kMessageFields, [&](Reader& f, std::size_t) { return f.read(a.message); });
            if (s) out = std::move(a);
            return s;
          }
        }
      });
}

// ---- debug forms ----

std::string describe_session(const SessionSnapshot& s) {
  std::string cmd = "[";
  for (std::size_t i = 0; i < s.command.size(); ++i) {
    if (i) cmd += ", ";
    cmd += quote(s.command[i]);
  }
  cmd += "]";
  return fmt::format(
      "SessionSnapshot {{ id: {}, kind: {}, backend: {}, launch_mode: {}, repo_root: {}, "
      "command: {}, cwd: {}, name: {}, created_at: {}, detachable: {}, background: {}, "
      "attachable: {}, repeat_interval_secs: {}, repeat_next_run_at: {}, repeat_running: {}, "
      "daemon_pid: {}, worker_pid: {}, worker_port: {}, root_pid: {}, daemon_pid_start: {}, "
      "worker_pid_start: {}, root_pid_start: {}, exit_code: {}, exited_at: {}, ctrl_c: {} }}",
      quote(s.id), s.kind == SessionKind::Pty ? "Pty" : "Subprocess", opt_debug(s.backend),
      opt_debug(s.launch_mode), opt_debug(s.repo_root), cmd, opt_debug(s.cwd), opt_debug(s.name),
      opt_debug(s.created_at), s.detachable, s.background, s.attachable,
      opt_debug(s.repeat_interval_secs), opt_debug(s.repeat_next_run_at), s.repeat_running,
      s.daemon_pid, s.worker_pid, s.worker_port, opt_debug(s.root_pid), s.daemon_pid_start,
      s.worker_pid_start, s.root_pid_start, opt_debug(s.exit_code), opt_debug(s.exited_at),
      s.ctrl_c ? "Some(" + describe_profile(*s.ctrl_c) + ")" : std::string("None"));
}

std::string describe_response(const DaemonResponse& resp) {
  std::string name(kResponseNames[resp.index()]);
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, response::Created> ||
                      std::is_same_v<T, response::Session> ||
                      std::is_same_v<T, response::Terminated> ||
                      std::is_same_v<T, response::Interrupted>) {
          return name + " { session: " + describe_session(v.session) + " }";
        } else if constexpr (std::is_same_v<T, response::LiveCwds>) {
          std::string out = name + " { paths: [";
          for (std::size_t i = 0; i < v.paths.size(); ++i) {
            if (i) out += ", ";
            out += quote(v.paths[i].native());
          }
          return out + "] }";
        } else if constexpr (std::is_same_v<T, response::ApiSessionKilled>) {
          return name + " { session_id: " + quote(v.session_id) + " }";
        } else if constexpr (std::is_same_v<T, response::AdoptKillAck>) {
          return fmt::format("{} {{ accepted: {} }}", name, v.accepted);
        } else if constexpr (std::is_same_v<T, response::Gc>) {
          return name + " { reply: " + strict_json::to_text(v.reply.value) + " }";
        } else if constexpr (std::is_same_v<T, response::ShutdownAck>) {
          return fmt::format("{} {{ pid: {} }}", name, v.pid);
        } else if constexpr (std::is_same_v<T, response::ReapOrphansAck>) {
          return fmt::format("{} {{ found: {}, reaped: {} }}", name, v.found, v.reaped);
        } else if constexpr (std::is_same_v<T, response::Metrics>) {
          return fmt::format("{} {{ pid: {}, cpu_pct: {} }}", name, v.pid,
                             strict_json::format_f64(v.cpu_pct));
        } else if constexpr (std::is_same_v<T, response::ProcSnapshot>) {
          return fmt::format("{} {{ snapshot: ProcTreeSnapshot {{ rows: {} }} }}", name,
                             v.snapshot.rows.size());
        } else if constexpr (std::is_same_v<T, response::ClientLeaseAcquired> ||
                             std::is_same_v<T, response::ClientLeaseReleased>) {
          return fmt::format("{} {{ lease_count: {} }}", name, v.lease_count);
        } else {
          return name + " { message: " + quote(v.message) + " }";
        }
      },
      resp);
}

strict_json::Result<CreatedSession> created_session_from_value(const nlohmann::ordered_json& v) {
  static constexpr Field fields[] = {{"id"}};
  static constexpr Record rec{"struct CreatedSession", fields};
  std::string text = strict_json::to_text(v);
  Reader r = Reader::document(text);
  CreatedSession out;
  auto s = r.read_record(rec, [&](Reader& f, std::size_t) { return f.read(out.id); });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// ---- base64 and frame lines ----

std::string base64_encode(std::string_view in) {
  return common::base64::encode(in);
}

common::Result<std::string> base64_decode(std::string_view in) {
  auto bytes = common::base64::decode(in);
  if (!bytes) return common::fail(bytes.error().message());
  return std::move(*bytes);
}

common::Result<std::optional<FrameLine>, WireError> parse_frame_line(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view prefix = "DORV-FRAME/1 ";
  if (line.size() < prefix.size() || line.substr(0, prefix.size()) != prefix)
    return std::optional<FrameLine>{};
  std::string_view rest = line.substr(prefix.size());
  auto sp = rest.find(' ');
  if (sp == std::string_view::npos)
    return std::unexpected(WireError::frame_line("missing protocol or payload"));
  std::string_view code = rest.substr(0, sp);
  std::string_view payload = rest.substr(sp + 1);
  if (code.size() != 8 || payload.empty())
    return std::unexpected(
        WireError::frame_line("expected 8-digit protocol and non-empty payload"));
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    char c = code[i];
    const int d = common::ascii::hex_value(c);
    if (d < 0 && c == '+' && i == 0) continue;
    if (d < 0)
      return std::unexpected(
          WireError::frame_line("invalid payload protocol " + std::string(code)));
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  auto bytes = base64_decode(payload);
  if (!bytes)
    return std::unexpected(WireError{WireError::Kind::Base64Decode, bytes.error().message()});
  return FrameLine{value, std::move(*bytes)};
}

std::string format_frame_line(std::uint32_t payload_protocol, std::string_view payload) {
  return fmt::format("DORV-FRAME/1 {:08x} {}\n", payload_protocol, base64_encode(payload));
}

}  // namespace dorv::daemon::wire
