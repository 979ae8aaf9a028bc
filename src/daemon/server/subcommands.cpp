#include "daemon/server/subcommands.hpp"
#include "daemon/api_sessions/client.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/cli/commands.hpp"
#include "cli/cli/session_args.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "core/state_paths.hpp"
#include "daemon/attach/attach.hpp"
#include "daemon/commands/commands.hpp"
#include "daemon/commands/sessions.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/entry/discovery.hpp"
#include "daemon/entry/ravelproc_status.hpp"
#include "daemon/http/ui.hpp"
#include "daemon/orphan_sweep/orphan_sweep.hpp"
#include "daemon/server/daemon.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/startup_phases/startup_phases.hpp"
#include "daemon/state_files/state_files.hpp"
#include "daemon/top/top.hpp"
#include "daemon/worker/run_worker.hpp"
#include "entry/crash_report.hpp"
#include "runner/runner/ctrl_c_press.hpp"
#include "runner/runner/direct_pty.hpp"
#include "strict_json/document.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::server {
using state_files::read_text_file;

namespace fs = std::filesystem;
using cli::CommandId;

fs::path resolve_daemon_state_dir(const std::optional<fs::path>& typed) {
  if (typed) return *typed;
  if (auto s = state_paths::state_dir()) return *s;
  return fs::temp_directory_path() / "dorv-daemon";
}

int run_daemon_process(const fs::path& state, std::atomic<bool>& interrupt) {
  crash_report::attach_native_crash_handler("daemon");
  startup_phases::install_daemon_panic_hook(state);
  startup_phases::redirect_stderr_to_log(state);
  return run_daemon(state, interrupt);
}

namespace {

// These commands may start the daemon themselves; the permission is this process's own and is
// not put in the environment, which other threads read.
void allow_spawn() {
  daemon_client::allow_daemon_spawn();
}

int attach_session(const fs::path& state, const std::string& ref) {
  if (auto r = daemon_client::ensure_daemon_running(state); !r) {
    common::log::plain("daemon is not running: {}", r.error().message());
    common::log::plain("start a session with: dorv --detach -p <prompt>");
    return 1;
  }
  auto id = sessions::resolve_session_ref(state, ref);
  if (!id) {
    common::log::plain("{}", id.error().message());
    return 1;
  }
  auto reply = daemon_client::send_daemon_request(state, wire::request::Session{*id});
  if (!reply) {
    common::log::plain("failed to query session {}: {}", ref, reply.error().message());
    return 1;
  }
  if (auto* s = std::get_if<wire::response::Session>(&*reply)) {
    if (!s->session.attachable) {
      common::log::plain("session {} is a repeat job and cannot be attached", id->c_str());
      return 1;
    }
    // Every console event interrupts the attachment: the input loop decides what it means.
    std::atomic<bool> interrupted{false};
    runner::ConsoleCtrlHandler ctrl(interrupted, false, false);
    const std::int32_t code = attach::attach_to_session(state, s->session, interrupted);
    runner::record_ctrl_c_event(ctrlc_forensics::CtrlCLaunchKind::Attach, code);
    return code;
  }
  if (auto* e = std::get_if<wire::response::Error>(&*reply))
    common::log::plain("daemon error: {}", e->message);
  return 1;
}

int run_attach(const SubcommandRequest& a, const fs::path& state) {
  const auto* f = a.command->inline_as<cli::AttachFields>();
  if (a.unsafe_mode)
    common::log::plain(
        "--unsafe takes effect at launch. Start a fresh session with dorv --unsafe to change "
        "safety mode.");
  if ((f && f->last) || (f && f->session_id && *f->session_id == "-")) {
    auto s = commands::most_recent_live_session(state);
    if (!s) {
      std::printf("No active sessions.\n");
      return 0;
    }
    common::log::plain("attaching to most recent session: {}", s->id);
    return attach_session(state, s->id);
  }
  if (f && f->session_id) return attach_session(state, *f->session_id);
  std::vector<wire::SessionSnapshot> live;
  for (auto& s : commands::list_live_sessions(state))
    if (s.attachable) live.push_back(std::move(s));
  if (live.size() == 1) {
    common::log::plain("auto-attaching to only session: {}", live[0].id);
    return attach_session(state, live[0].id);
  }
  if (live.empty()) {
    std::printf("No active sessions.\nStart one with: dorv --detach -p <prompt>\n");
    return 0;
  }
  return commands::run_list_command(state, false, std::nullopt);
}

int run_logs(const cli::LogsArgs& l, const fs::path& state, const std::atomic<bool>& interrupt) {
  std::optional<std::string> id = l.session_id;
  if (l.last) {
    auto s = commands::most_recent_session(state);
    if (!s) {
      common::log::plain("no sessions found");
      return 1;
    }
    common::log::plain("showing logs for most recent session: {}", s->id);
    id = s->id;
  }
  return commands::run_logs_command(state, id, l.follow, l.lines, interrupt);
}

class RawMode {
 public:
  RawMode() {
    if (::tcgetattr(0, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    on_ = ::tcsetattr(0, TCSANOW, &raw) == 0;
  }
  ~RawMode() { leave(); }
  void leave() {
    if (on_) ::tcsetattr(0, TCSANOW, &saved_);
    on_ = false;
  }
  bool on() const { return on_; }

 private:
  termios saved_{};
  bool on_ = false;
};

int run_top(const cli::TopArgs& t, const fs::path& state) {
  auto since = top::parse_since(t.since);
  if (!since) {
    std::fprintf(stderr, "error: %s\n", since.error().message().c_str());
    return 2;
  }
  const bool once = t.once || (t.json && !t.watch);
  top::ViewSettings v;
  v.sort = static_cast<top::SortKey>(static_cast<int>(t.sort));
  v.flat = t.flat && !t.tree;
  v.limit = t.limit;
  v.originator = t.originator;
  v.json = t.json;
  if (auto r = daemon_client::ensure_daemon_running(state); !r) {
    common::log::note("daemon unavailable: {}", r.error().message());
    if (once) return top::render_top_once(wire::empty_proc_tree_snapshot(), v);
    return 1;
  }
  auto fetch = [&] { return daemon_client::request_proc_snapshot(state, since->value_or(0)); };
  if (once) {
    auto s = fetch();
    if (!s) {
      std::fprintf(stderr, "error: daemon process snapshot unavailable: %s\n",
                   s.error().message().c_str());
      return 1;
    }
    return top::render_top_once(*s, v);
  }
  std::optional<RawMode> raw;
  if (!t.json) raw.emplace();
  for (;;) {
    auto s = fetch();
    if (!s) {
      if (raw) raw->leave();
      std::fprintf(stderr, "error: daemon process snapshot unavailable: %s\n",
                   s.error().message().c_str());
      return 1;
    }
    if (t.json) {
      strict_json::Writer w;
      w.value(top::build_top_view(*s, v));
      std::printf("%s\n", w.str().c_str());
    } else {
      std::printf("\x1b[2J\x1b[H%s\npress q to quit\n", top::render_top_table(*s, v).c_str());
    }
    std::fflush(stdout);
    auto wait = std::chrono::milliseconds(std::clamp<std::uint64_t>(s->interval_ms, 250, 5000));
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      if (raw && raw->on()) {
        pollfd p{0, POLLIN, 0};
        int n = ::poll(&p, 1, 100);
        if (n > 0) {
          char c = 0;
          if (::read(0, &c, 1) == 1 && (c == 'q' || c == 'Q' || c == 0x1b)) {
            raw->leave();
            return 0;
          }
        } else if (n < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
}

int run_daemon_group(const SubcommandRequest& a, const cli::DaemonCommand& d,
                     const fs::path& state) {
  static constexpr const char* dry[] = {
      "ensure the daemon is running and report API discovery",
      "stop the running daemon, if any, and start a replacement",
      "stop the running daemon, if any, without starting a replacement",
      "report ravelproc adoption diagnostics", "report the latest orphan-sweep status"};
  if (a.dry_run) {
    std::printf("[dry-run] Would %s. No changes made.\n", dry[d.value.index()]);
    return 0;
  }
  // Stopping never meets an incompatible daemon: only starting one compares versions.
  auto stop_failed = [](const common::IoError& e, const char* what) {
    common::log::plain("daemon {} failed: {}", what, e.message());
    return 1;
  };
  if (const auto* api = std::get_if<cli::DaemonCommand::ApiInfo>(&d.value)) {
    allow_spawn();
    if (auto r = daemon_client::ensure_daemon_running(state); !r) {
      common::log::plain("daemon unavailable: {}", r.error().message());
      return 1;
    }
    auto ep = entry::read_daemon_api_endpoint(state);
    if (!ep) {
      common::log::plain("cannot read API info: {}", ep.error().message());
      return 1;
    }
    if (!ep->dashboard_port || !ep->api_token) {
      common::log::plain("API listener unavailable; restart daemon");
      return 1;
    }
    if (api->json) {
      strict_json::Writer w;
      w.begin_object();
      w.field("base_url", "http://127.0.0.1:" + std::to_string(*ep->dashboard_port));
      w.field("token", *ep->api_token);
      w.field("pid", ep->pid);
      w.field("version", ep->version.value_or(""));
      w.end_object();
      std::printf("%s\n", w.str().c_str());
    } else {
      std::printf("daemon API available on port %u; use --json for credentials\n",
                  *ep->dashboard_port);
    }
    return 0;
  }
  if (std::holds_alternative<cli::DaemonCommand::Restart>(d.value)) {
    allow_spawn();
    auto pid = daemon_client::shutdown_daemon(state);
    if (pid) {
      common::log::plain("daemon pid {} stopped", *pid);
      if (auto r = daemon_client::ensure_daemon_running(state); !r) {
        common::log::plain("failed to start replacement daemon: {}", r.error().message());
        return 1;
      }
      common::log::plain("new daemon started");
      return 0;
    }
    if (pid.error().kind == common::IoKind::NotFound) {
      common::log::plain("no running daemon; starting one");
      if (auto r = daemon_client::ensure_daemon_running(state); !r) {
        common::log::plain("failed to start daemon: {}", r.error().message());
        return 1;
      }
      return 0;
    }
    return stop_failed(pid.error(), "restart");
  }
  if (std::holds_alternative<cli::DaemonCommand::Stop>(d.value)) {
    auto pid = daemon_client::shutdown_daemon(state);
    if (pid) {
      common::log::plain("daemon pid {} stopped", *pid);
      return 0;
    }
    if (pid.error().kind == common::IoKind::NotFound) {
      common::log::plain("no running daemon");
      return 0;
    }
    return stop_failed(pid.error(), "stop");
  }
  if (const auto* rp = std::get_if<cli::DaemonCommand::Ravelproc>(&d.value))
    return entry::render_ravelproc_status(state, rp->json);
  // orphan-status
  const auto& os = std::get<cli::DaemonCommand::OrphanStatus>(d.value);
  auto reading = orphan_sweep::read_last_sweep(state);
  for (const auto& problem : reading.problems) common::log::warning("{}", problem);
  std::optional<std::array<std::uint64_t, 3>> last;
  if (reading.last)
    last = std::array{reading.last->ts_ms, reading.last->found, reading.last->reaped};
  const std::uint64_t interval =
      static_cast<std::uint64_t>(orphan_sweep::orphan_sweep_interval().count());
  const std::uint64_t now = common::unix_ms_now();
  std::uint64_t age = last && now > (*last)[0] ? now - (*last)[0] : 0;
  bool stale = !last || age > 2 * interval;
  if (os.json) {
    strict_json::Writer w;
    w.begin_object();
    auto opt = [&](const char* k, std::optional<std::uint64_t> v) { w.field(k, v); };
    opt("last_sweep_ms", last ? std::optional((*last)[0]) : std::nullopt);
    opt("found", last ? std::optional((*last)[1]) : std::nullopt);
    opt("reaped", last ? std::optional((*last)[2]) : std::nullopt);
    opt("age_ms", last ? std::optional(age) : std::nullopt);
    w.field("interval_ms", interval);
    w.field("stale", stale);
    w.end_object();
    std::printf("%s\n", w.str().c_str());
  } else if (last) {
    std::printf("orphan sweep: last %llus ago, found %llu reaped %llu (interval %llus) — %s\n",
                (unsigned long long)(age / 1000), (unsigned long long)(*last)[1],
                (unsigned long long)(*last)[2], (unsigned long long)(interval / 1000),
                stale ? "STALE" : "ok");
  } else {
    std::printf("orphan sweep: no sweep recorded yet — STALE\n");
  }
  return stale ? 1 : 0;
}

}  // namespace

std::pair<bool, int> dispatch_daemon_subcommand(const SubcommandRequest& a,
                                                std::atomic<bool>& interrupt,
                                                const worker::WorkerServices& worker_services) {
  if (!a.command) return {false, 0};
  const auto& c = *a.command;
  if (c.id == CommandId::InternalDaemon) {
    const auto* f = c.inline_as<cli::InternalDaemonFields>();
    return {true, run_daemon_process(f ? f->state_dir : fs::path("."), interrupt)};
  }
  if (c.id == CommandId::InternalWorker) {
    const auto* w = std::any_cast<cli::InternalWorkerArgs>(&c.record);
    if (!w) return {true, 1};
    return {true, worker::run_worker(w->state_dir, w->session_id, w->daemon_pid, w->spec_file,
                                     worker_services)};
  }
  switch (c.id) {
    case CommandId::Attach:
    case CommandId::Kill:
    case CommandId::Slay:
    case CommandId::List:
    case CommandId::Logs:
    case CommandId::Top:
    case CommandId::Daemon:
    case CommandId::Session:
    case CommandId::Inject:
    case CommandId::Ui:
      break;
    default:
      return {false, 0};
  }
  const fs::path state = resolve_daemon_state_dir(a.state_dir);
  switch (c.id) {
    case CommandId::Ui: {
      const auto* f = c.inline_as<cli::UiFields>();
      std::optional<fs::path> dir;
      if (a.state_dir) dir = *a.state_dir;
      allow_spawn();
      return {true, http::run_ui_command(f && f->json, f && f->no_open, dir)};
    }
    case CommandId::Attach:
      return {true, run_attach(a, state)};
    case CommandId::Kill: {
      const auto* f = c.inline_as<cli::KillFields>();
      return {true,
              commands::run_kill_command(state, f ? f->session_id : std::nullopt, f && f->all)};
    }
    case CommandId::Slay:
      return {true, commands::run_kill_command(state, std::nullopt, true)};
    case CommandId::List: {
      const auto* f = c.inline_as<cli::ListFields>();
      return {true, commands::run_list_command(state, f && f->json, f ? f->origin : std::nullopt)};
    }
    case CommandId::Logs:
      if (const auto* l = std::any_cast<cli::LogsArgs>(&c.record))
        return {true, run_logs(*l, state, interrupt)};
      return {true,
              commands::run_logs_command(state, std::nullopt, false, std::nullopt, interrupt)};
    case CommandId::Top:
      if (const auto* t = std::any_cast<cli::TopArgs>(&c.record)) return {true, run_top(*t, state)};
      return {true, run_top(cli::TopArgs{}, state)};
    case CommandId::Daemon:
      if (const auto* d = std::any_cast<cli::DaemonCommand>(&c.record))
        return {true, run_daemon_group(a, *d, state)};
      return {false, 0};
    case CommandId::Session: {
      const auto* s = std::any_cast<cli::SessionCommand>(&c.record);
      if (!s || std::holds_alternative<cli::SessionCommand::Stats>(s->value)) return {false, 0};
      if (const auto* show = std::get_if<cli::SessionCommand::Show>(&s->value))
        return {true, commands::run_session_show_command(state, show->id, show->json)};
      if (const auto* n = std::get_if<cli::SessionCommand::New>(&s->value))
        return {true, api_sessions::run_session_new_command(state, n->args)};
      return {false, 0};
    }
    default:
      allow_spawn();
      if (const auto* i = std::any_cast<cli::InjectArgs>(&c.record))
        return {true, api_sessions::run_inject_command(state, *i)};
      return {false, 0};
  }
}

}  // namespace dorv::daemon::server
