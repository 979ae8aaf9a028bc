#include "daemon/wire/records.hpp"
#include "common/ascii.hpp"
#include "common/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"
#include "strict_json/document.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::wire {

using strict_json::Reader;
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
constexpr std::string_view kWorkerClientNames[] = {"Attach", "Input", "Resize", "Interrupt"};
constexpr std::string_view kWorkerServerOps[] = {"attached", "output", "exited", "error"};
constexpr std::string_view kWorkerServerNames[] = {"Attached", "Output", "Exited", "Error"};
constexpr std::string_view kKinds[] = {"subprocess", "pty"};

Status read_kind(Reader& r, SessionKind& out) {
  auto i = r.read_variant(kKinds);
  if (!i) return std::unexpected(std::move(i.error()));
  out = *i == 0 ? SessionKind::Subprocess : SessionKind::Pty;
  return {};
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

JsonObject::JsonObject() : value_(nlohmann::ordered_json::object()) {}
JsonObject::JsonObject(nlohmann::ordered_json value) : value_(std::move(value)) {}
JsonObject::JsonObject(const JsonObject& other) = default;
JsonObject::JsonObject(JsonObject&& other) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject& other) = default;
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
JsonObject::~JsonObject() = default;

nlohmann::ordered_json& JsonObject::value() {
  if (!value_) value_ = nlohmann::ordered_json::object();
  return *value_;
}
const nlohmann::ordered_json& JsonObject::value() const {
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
  return value_ ? *value_ : kEmpty;
}
bool operator==(const JsonObject& a, const JsonObject& b) {
  return a.value() == b.value();
}

std::string GcReply::op() const {
  const auto& v = value();
  if (v.is_object()) {
    auto it = v.find("gc_op");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

GcReply GcReply::error(std::string_view message) {
  GcReply r;
  r.value()["gc_op"] = "error";
  r.value()["message"] = std::string(message);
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
  return read_tagged_object(r, out.value(), "internally tagged enum GcOp");
}
Status read_json(Reader& r, GcReply& out) {
  return read_tagged_object(r, out.value(), "internally tagged enum GcReply");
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
  w.value(op.value());
}
void write_json(Writer& w, const GcReply& reply) {
  w.value(reply.value());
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

namespace {

// Members of the variants beside the ones of their records.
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
Status no_json_form(std::string text) {
  return std::unexpected(strict_json::Error(strict_json::ErrorKind::custom, std::move(text)));
}

// A path that is not Unicode text has no JSON form.
Status write_paths(Writer& w, std::string_view key,
                   const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    if (!common::utf8::valid(p.native()))
      return no_json_form("path contains invalid UTF-8 characters");
  }
  w.key(key);
  w.begin_array();
  for (const auto& p : paths) w.value(p.native());
  w.end_array();
  return {};
}

Status read_spec(Reader& r, WorkerLaunchSpec& out) {
  return launch_plan::read_json(r, out);
}
// The spec is written by the launch plan's own writer.
Status write_spec(Writer& w, std::string_view key, const WorkerLaunchSpec& spec) {
  auto text = launch_plan::worker_launch_spec_to_json(spec, launch_plan::Layout::Compact);
  if (!text) return no_json_form(text.error().message());
  w.key(key);
  w.raw(*text);
  return {};
}

// Counts read as serde reads a usize.
Status read_count(Reader& r, std::uint64_t& out) {
  return r.read_unsigned(out, UINT64_MAX, "usize");
}
void write_count(Writer& w, std::string_view key, std::uint64_t n) {
  w.field(key, n);
}

// The terminal's capabilities keep their own JSON form.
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
// Left out when absent, never written as null.
Status write_terminal(Writer& w, std::string_view key,
                      const std::optional<TerminalCapabilities>& terminal) {
  if (!terminal) return {};
  try {
    const nlohmann::json j = *terminal;
    w.key(key);
    w.value(j);
  } catch (const std::exception& e) {
    return no_json_form(e.what());
  }
  return {};
}

using strict_json::no_fields;
using strict_json::required;

constexpr auto create_fields = [](auto& v, auto& o) {
  v.custom("spec", o.spec, required, read_spec, write_spec);
};
constexpr auto session_id_fields = [](auto& v, auto& o) { v("session_id", o.session_id); };
constexpr auto interrupt_fields = [](auto& v, auto& o) {
  v("session_id", o.session_id);
  v("profile", o.profile);
};
constexpr auto adopt_kill_fields = [](auto& v, auto& o) {
  v("pids", o.pids);
  v("reason", o.reason, defaulted);
};
constexpr auto gc_fields = [](auto& v, auto& o) { v("payload", o.payload); };
constexpr auto shutdown_fields = [](auto& v, auto& o) {
  v("client_version", o.client_version, defaulted_omitted);
  v("expected_daemon", o.expected_daemon, defaulted_omitted);
};
constexpr auto proc_snapshot_request_fields = [](auto& v, auto& o) {
  v("include_dead_since_ms", o.include_dead_since_ms, defaulted);
};
constexpr auto identity_fields_of_lease = [](auto& v, auto& o) { v("identity", o.identity); };

constexpr auto session_only_fields = [](auto& v, auto& o) { v("session", o.session); };
constexpr auto paths_fields = [](auto& v, auto& o) {
  v.custom("paths", o.paths, required, read_paths, write_paths);
};
constexpr auto accepted_fields = [](auto& v, auto& o) {
  v.custom("accepted", o.accepted, required, read_count, write_count);
};
constexpr auto reply_fields = [](auto& v, auto& o) { v("reply", o.reply); };
constexpr auto pid_fields = [](auto& v, auto& o) { v("pid", o.pid); };
constexpr auto reap_fields = [](auto& v, auto& o) {
  v("found", o.found);
  v("reaped", o.reaped);
};
constexpr auto metrics_fields = [](auto& v, auto& o) {
  v("pid", o.pid);
  v("cpu_pct", o.cpu_pct);
};
constexpr auto snapshot_fields = [](auto& v, auto& o) { v("snapshot", o.snapshot); };
constexpr auto lease_fields = [](auto& v, auto& o) {
  v.custom("lease_count", o.lease_count, required, read_count, write_count);
};
constexpr auto message_fields = [](auto& v, auto& o) { v("message", o.message); };

constexpr auto attach_fields = [](auto& v, auto& o) {
  v.custom("terminal", o.terminal, defaulted, read_terminal, write_terminal);
  v("rows", o.rows, defaulted_omitted);
  v("cols", o.cols, defaulted_omitted);
};
constexpr auto input_fields = [](auto& v, auto& o) {
  v("data_b64", o.data_b64);
  v("submit", o.submit);
};
constexpr auto resize_fields = [](auto& v, auto& o) {
  v("rows", o.rows);
  v("cols", o.cols);
};
constexpr auto worker_interrupt_fields = [](auto& v, auto& o) {
  v("profile", o.profile, defaulted_omitted);
};
constexpr auto data_fields = [](auto& v, auto& o) { v("data_b64", o.data_b64); };
constexpr auto exit_fields = [](auto& v, auto& o) { v("exit_code", o.exit_code); };

// The unions, one field list per variant in variant order.
constexpr auto kRequests = strict_json::tagged<DaemonRequest>(
    "op", "DaemonRequest", kRequestOps, kRequestNames, create_fields, session_id_fields, no_fields,
    session_id_fields, session_id_fields, interrupt_fields, adopt_kill_fields, gc_fields,
    shutdown_fields, no_fields, no_fields, proc_snapshot_request_fields, identity_fields_of_lease,
    identity_fields_of_lease);
constexpr auto kResponses = strict_json::tagged<DaemonResponse>(
    "op", "DaemonResponse", kResponseOps, kResponseNames, session_only_fields, session_only_fields,
    paths_fields, session_only_fields, session_id_fields, session_only_fields, accepted_fields,
    reply_fields, pid_fields, reap_fields, metrics_fields, snapshot_fields, lease_fields,
    lease_fields, message_fields);
constexpr auto kWorkerClient = strict_json::tagged<WorkerClientMessage>(
    "op", "WorkerClientMessage", kWorkerClientOps, kWorkerClientNames, attach_fields, input_fields,
    resize_fields, worker_interrupt_fields);
constexpr auto kWorkerServer = strict_json::tagged<WorkerServerMessage>(
    "op", "WorkerServerMessage", kWorkerServerOps, kWorkerServerNames, session_only_fields,
    data_fields, exit_fields, message_fields);

template <class Variant, class Union>
common::Result<std::string> union_text(const Union& table, const Variant& value) {
  Writer w;
  if (auto s = table.write(w, value); !s) return common::fail(s.error().text());
  return w.take();
}

// One document of the union; white space may follow it.
template <class Variant, class Union>
strict_json::Result<Variant> union_from_text(const Union& table, std::string_view text) {
  Reader r(text);
  Variant out;
  if (auto s = table.read(r, out); !s) return std::unexpected(std::move(s.error()));
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

}  // namespace

common::Result<std::string> request_to_json(const DaemonRequest& r) {
  return union_text(kRequests, r);
}
common::Result<std::string> response_to_json(const DaemonResponse& r) {
  return union_text(kResponses, r);
}
common::Result<std::string> worker_client_to_json(const WorkerClientMessage& m) {
  return union_text(kWorkerClient, m);
}
common::Result<std::string> worker_server_to_json(const WorkerServerMessage& m) {
  return union_text(kWorkerServer, m);
}

strict_json::Result<DaemonRequest> deserialize_daemon_request(std::string_view text) {
  return union_from_text<DaemonRequest>(kRequests, text);
}
strict_json::Result<DaemonResponse> deserialize_daemon_response(std::string_view text) {
  return union_from_text<DaemonResponse>(kResponses, text);
}
strict_json::Result<WorkerClientMessage> deserialize_worker_client(std::string_view text) {
  return union_from_text<WorkerClientMessage>(kWorkerClient, text);
}
strict_json::Result<WorkerServerMessage> deserialize_worker_server(std::string_view text) {
  return union_from_text<WorkerServerMessage>(kWorkerServer, text);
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
          return name + " { reply: " + strict_json::to_text(v.reply.value()) + " }";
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

namespace {
constexpr auto created_session_fields = [](auto& v, auto& o) { v("id", o.id); };
constexpr strict_json::Fields kCreatedSession{"struct CreatedSession", created_session_fields};
}  // namespace

Status read_json(Reader& r, CreatedSession& out) {
  return kCreatedSession.read(r, out);
}

strict_json::Result<CreatedSession> created_session_from_value(const nlohmann::ordered_json& v) {
  return strict_json::from_document<CreatedSession>(v);
}

// ---- frame lines ----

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
  // Strict: padding required and canonical, no stray bits, no white space.
  auto bytes = common::base64::decode(payload);
  if (!bytes)
    return std::unexpected(WireError{WireError::Kind::Base64Decode, bytes.error().message()});
  return FrameLine{value, std::move(*bytes)};
}

std::string format_frame_line(std::uint32_t payload_protocol, std::string_view payload) {
  return fmt::format("DORV-FRAME/1 {:08x} {}\n", payload_protocol, common::base64::encode(payload));
}

}  // namespace dorv::daemon::wire
