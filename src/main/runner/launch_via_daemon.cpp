#include "main/runner/launch_via_daemon.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <system_error>

#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "daemon/attach/attach.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/server/subcommands.hpp"
#include "route/codex_credentials/credentials.hpp"
#include "runner/runner/ctrl_c_press.hpp"
#include "runner/runner/daemon_road.hpp"
#include "runner/session/pty_pump.hpp"

namespace dorv::runner {

namespace fs = std::filesystem;
namespace rq = daemon::wire::request;
namespace rs = daemon::wire::response;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;

namespace {

// The Claude harness reaching the Codex backend through the local bridge needs a Codex
// credential before anything is sent.
bool needs_bridge_credential(const launch_plan::LaunchPlan& plan) {
  if (plan.routing_mode == launch_plan::RoutingMode::Unified) return false;
  if (plan.model_provider)
    return *plan.model_provider == ModelProvider::Codex &&
           plan.harness_in_effect() == HarnessKind::Claude;
  return plan.backend == HarnessKind::Codex && plan.effective_harness == HarnessKind::Claude;
}

// The refusal text when no Codex bridge credential is usable.
std::optional<std::string> probe_bridge_credential() {
  const auto status = codex_credentials::probe_bridge_credential();
  if (status == codex_credentials::BridgeCredentialStatus::Usable) return std::nullopt;
  return codex_credentials::launch_refusal_message(status);
}

std::string kind_debug(launch_plan::LaunchMode k) {
  return k == launch_plan::LaunchMode::Subprocess ? "Subprocess" : "Pty";
}

}  // namespace

std::int32_t launch_via_daemon(const launch_options::LaunchOptions& a,
                               const launch_plan::LaunchPlan& plan, std::atomic<bool>& interrupted,
                               const std::vector<EnvChange>& env_changes) {
  if (needs_bridge_credential(plan)) {
    if (auto refused = probe_bridge_credential()) {
      std::fprintf(stderr, "%s\n", refused->c_str());
      return 2;
    }
  }
  const fs::path state = daemon::server::resolve_daemon_state_dir(a.daemon_state_dir);
  if (a.verbose) session::trace_line("daemon: ensure state_dir=" + short_display_path(state));
  // Before the daemon is contacted: the client starts or replaces a daemon only then. The
  // process environment is never changed (other threads run); the session's copy carries it.
  daemon::daemon_client::allow_daemon_spawn();
  // Every console event interrupts an attached session; the attach client decides what it means.
  ConsoleCtrlHandler ctrl(interrupted, a.verbose, false);
  if (auto ensured = daemon::daemon_client::ensure_daemon_running(state); !ensured) {
    if (daemon::daemon_client::is_incompatible_daemon_version(ensured.error())) {
      common::log::write_colored("\x1b[33m", common::log::Level::error, ensured.error().message());
    } else {
      common::log::plain("failed to start daemon: {}", ensured.error().message());
      if (a.verbose) session::trace_line("daemon: ensure failed: " + ensured.error().message());
    }
    return 1;
  }
  if (a.verbose) session::trace_line("daemon: ready");

  std::optional<std::string> transcript;
  if (a.transcript) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) {
      common::log::plain("failed to prepare transcript {}: {}", a.transcript->string(),
                         ec.message());
      return 1;
    }
    auto prepared = prepare_transcript(*a.transcript, cwd);
    if (!prepared) {
      common::log::plain("failed to prepare transcript {}: {}", a.transcript->string(),
                         prepared.error().message());
      return 1;
    }
    transcript = prepared->string();
  }

  const bool repeat = is_repeat_job(plan);
  SpecInputs in;
  if (const auto size = session::query_console_size()) {
    in.rows = size->first;
    in.cols = size->second;
  }
  if (a.backlog_size) {
    in.backlog_bytes = daemon::daemon_client::parse_byte_size(*a.backlog_size);
  } else if (auto env = common::env::get("DORV_BACKLOG_BYTES")) {
    in.backlog_bytes = daemon::daemon_client::parse_byte_size(*env);
  }
  in.transcript_path = std::move(transcript);
  if (repeat) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      common::log::plain("failed to build repeat command: {}", ec.message());
      return 1;
    }
    in.repeat_run_command = build_repeat_run_command(a, plan, exe.string());
  }
  const auto kind = worker_launch_kind(a, plan);
  if (a.verbose)
    session::trace_line(fmt::format("daemon: create session kind={} detach={} repeat={}",
                                    kind_debug(kind), a.detach || a.detachable, repeat));
  for (auto& [k, v] : common::env::snapshot())
    if (k != "DORV_ALLOW_DAEMON_SPAWN") in.client_env.emplace_back(k, v);
  in.client_env.emplace_back("DORV_ALLOW_DAEMON_SPAWN", "1");
  // The launch steps' variables (the toolchain PATH, the command shims first on it, the goal
  // file, the video key, the checkout claim...) reach a daemon-held agent too.
  for (const auto& [name, value] : env_changes) {
    std::erase_if(in.client_env, [&](const auto& kv) { return kv.first == name; });
    if (value) in.client_env.emplace_back(name, *value);
  }
  auto spec = build_worker_launch_spec(a, plan, std::move(in));

  auto reply = daemon::daemon_client::send_daemon_request(state, rq::Create{std::move(spec)});
  if (!reply) {
    common::log::plain("daemon request failed: {}", reply.error().message());
    if (a.verbose) session::trace_line("daemon: request failed: " + reply.error().message());
    return 1;
  }
  if (auto* e = std::get_if<rs::Error>(&*reply)) {
    common::log::plain("daemon error: {}", e->message);
    if (a.verbose) session::trace_line("daemon: error: " + e->message);
    return 1;
  }
  auto* created = std::get_if<rs::Created>(&*reply);
  if (!created) return 1;
  const auto& id = created->session.id;
  if (a.verbose) session::trace_line("daemon: session " + id);
  if (repeat) {
    common::log::plain("repeat job {} running in background", id);
    common::log::plain("list jobs with: dorv list");
    return 0;
  }
  if (a.detach) {
    common::log::plain("session {} running in background", id);
    common::log::plain("attach with: dorv attach {}", id);
    return 0;
  }
  common::log::plain("daemon session {}", id);
  return daemon::attach::attach_to_session(state, created->session, interrupted);
}

}  // namespace dorv::runner
