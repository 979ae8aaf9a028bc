// Real workers started by a real daemon (test mode) running small shell scripts as agents: the
// attach stream from test clients, detach and re-attach with the backlog, interrupts, the
// daemon's terminate, the daemon's death, exit codes in the snapshots and the session logs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/base64.hpp"
#include "core/process_scan/scan.hpp"
#include "daemon/client/lines.hpp"
#include "daemon/client/net.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "daemon/state_files/state_files.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/thread_names.hpp"

namespace fs = std::filesystem;
namespace client = dorv::daemon::client;
namespace wire = dorv::daemon::wire;
namespace state_files = dorv::daemon::state_files;
namespace daemon_client = dorv::daemon::daemon_client;
using namespace std::chrono_literals;

namespace {

std::string run_shell(const std::string& cmd, int* code = nullptr) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int st = ::pclose(p);
    if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return out;
}

// Limits are generous: these tests share the machine with builds, and an agent's end reaches
// the snapshot only after the terminal's reader has drained (up to a few seconds).
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20000ms) {
  return dorv::test::eventually(f, limit);
}

// One attach connection, read line by line.
struct AttachClient {
  client::Socket sock{client::blocking_io()};
  std::string buf;
  client::WireFormat format = client::WireFormat::Json;

  static std::optional<AttachClient> connect(std::uint16_t port,
                                             client::WireFormat f = client::WireFormat::Json) {
    auto s = client::connect_loopback(port, 2000ms);
    if (!s) return std::nullopt;
    AttachClient c;
    c.sock = std::move(*s);
    c.format = f;
    (void)client::set_read_timeout(c.sock, 200ms);
    return c;
  }
  bool send(const wire::WorkerClientMessage& m) {
    auto line = client::encode_worker_client_line(m, format);
    return line && client::write_all(sock, *line);
  }
  bool attach() { return send(wire::worker::Attach{}); }
  bool input(std::string_view text) {
    return send(wire::worker::Input{common::base64::encode(text), false});
  }
  // The next message, none on a time-out or the end of the stream.
  std::optional<wire::WorkerServerMessage> next(std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        auto m = client::decode_worker_server_line(line);
        EXPECT_TRUE(m) << line;
        if (!m) return std::nullopt;
        return *m;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      char tmp[4096];
      ssize_t n = ::recv(sock.native_handle(), tmp, sizeof tmp, 0);
      if (n == 0) return std::nullopt;
      if (n > 0) buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // Output text up to (and including) the first message that is not output.
  struct Seen {
    std::string output;
    std::optional<wire::WorkerServerMessage> last;
  };
  Seen read_until(std::string_view needle, std::chrono::milliseconds limit = 20000ms) {
    Seen s;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = next(200ms);
      if (!m) {
        if (!needle.empty() && s.output.find(needle) != std::string::npos) return s;
        continue;
      }
      if (auto* o = std::get_if<wire::worker::Output>(&*m)) {
        s.output += *common::base64::decode(o->data_b64);
        if (!needle.empty() && s.output.find(needle) != std::string::npos) return s;
        continue;
      }
      s.last = std::move(*m);
      return s;
    }
    return s;
  }
  bool closed_by_peer(std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      char tmp[4096];
      ssize_t n = ::recv(sock.native_handle(), tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    return false;
  }
};

class WorkerProcess : public ::testing::Test {
 protected:
  dorv::test::TempDir tmp{"dorv-worker"};
  fs::path home = tmp.path() / "home";
  fs::path state = tmp.path() / "state";
  fs::path work = tmp.path() / "work";

  std::string env() const {
    return "env HOME='" + home.string() + "' DORV_DAEMON_STATE_DIR='" + state.string() +
           "' DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 ";
  }
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(work);
    int code = -1;
    auto out = run_shell(env() + DORV_EXE " daemon restart", &code);
    ASSERT_EQ(code, 0) << out;
  }
  void TearDown() override {
    if (auto i = state_files::read_daemon_info_file(state / "daemon.json")) {
      if (!daemon_client::shutdown_daemon(state)) ::kill(static_cast<pid_t>(i->pid), SIGKILL);
      // The daemon acknowledges a shutdown before it has finished writing its state.
      eventually([&] { return !dorv::process_scan::identity_runs(i->pid, i->pid_start); });
    }
    // Workers outlive their daemon to record the end of their sessions; the folder goes only
    // after they have, so none of them writes into a removed folder.
    for (const auto& s : state_files::read_session_snapshots(state, false)) {
      auto gone = [&] {
        return !dorv::process_scan::identity_runs(s.worker_pid, s.worker_pid_start);
      };
      if (!eventually(gone, 5000ms)) ::kill(static_cast<pid_t>(s.worker_pid), SIGKILL);
      eventually(gone, 5000ms);
    }
  }
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = work / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  wire::WorkerLaunchSpec spec_for(const fs::path& agent) {
    wire::WorkerLaunchSpec spec;
    spec.plan.command = {"/bin/sh", agent.string()};
    spec.plan.cwd = work.string();
    // The Antigravity road without an overlay runs the command as it stands, with no provider
    // set-up: the plainest agent there is.
    spec.plan.backend = dorv::launch_plan::HarnessKind::Antigravity;
    spec.kind = dorv::launch_plan::LaunchMode::Pty;
    spec.rows = 24;
    spec.cols = 80;
    spec.detachable = true;
    spec.client_env = {
        {"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"DORV_TEST_SECRET", "s3cr3t"}};
    return spec;
  }
  wire::SessionSnapshot create(const wire::WorkerLaunchSpec& spec) {
    auto r = daemon_client::send_direct_tcp_request(state, wire::request::Create{spec}, 30000ms);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    if (auto* e = std::get_if<wire::response::Error>(&*r)) ADD_FAILURE() << e->message;
    auto* c = std::get_if<wire::response::Created>(&*r);
    return c ? c->session : wire::SessionSnapshot{};
  }
  std::optional<wire::SessionSnapshot> snapshot(const std::string& id) {
    auto s = state_files::read_session_snapshot_file(state / "sessions" / (id + ".json"));
    if (!s) return std::nullopt;
    return *s;
  }
  bool exit_code_is(const std::string& id, int code) {
    return eventually([&] {
      auto s = snapshot(id);
      return s && s->exit_code == code;
    });
  }
  fs::path spec_file_of(const std::string& id) const { return state / "specs" / (id + ".json"); }
  // The worker run by hand, this test process standing in for its daemon.
  std::string run_worker_by_hand(const std::string& id, const wire::WorkerLaunchSpec& spec,
                                 int* code) {
    fs::create_directories(state / "specs");
    EXPECT_TRUE(state_files::write_worker_spec_file(spec_file_of(id), spec));
    return run_shell(env() + DORV_EXE " __worker --state-dir '" + state.string() +
                         "' --session-id " + id + " --daemon-pid " + std::to_string(::getpid()) +
                         " --spec-file '" + spec_file_of(id).string() + "'",
                     code);
  }
  std::string log_of(const std::string& id) {
    std::ifstream in(state / "logs" / (id + ".log"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

}  // namespace

TEST_F(WorkerProcess, RunsTheAgentAndServesAttachedClients) {
  auto agent = script("agent.sh",
                      "printf 'hello from agent\\n'\n"
                      "read line\n"
                      "printf 'got:%s\\n' \"$line\"\n"
                      "exit 3\n");
  auto s = create(spec_for(agent));
  ASSERT_FALSE(s.id.empty());
  EXPECT_NE(s.worker_port, 0);
  EXPECT_TRUE(s.root_pid);
  EXPECT_EQ(s.backend, std::optional<std::string>("agy"));

  // The spec kept on disk carries no environment values.
  auto kept = state_files::read_worker_spec_file(state / "specs" / (s.id + ".json"));
  ASSERT_TRUE(kept) << kept.error().message();
  for (const auto& [k, v] : kept->client_env)
    if (k == "DORV_TEST_SECRET") {
      EXPECT_EQ(v, "");
    }

  auto c = AttachClient::connect(s.worker_port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->attach());
  auto first = c->next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<wire::worker::Attached>(*first));
  EXPECT_FALSE(std::get<wire::worker::Attached>(*first).session.background);
  EXPECT_NE(c->read_until("hello from agent").output.find("hello from agent"), std::string::npos);

  // A second client is refused while the first is attached.
  auto other = AttachClient::connect(s.worker_port);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->attach());
  auto refused = other->next();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(std::holds_alternative<wire::worker::Error>(*refused));
  EXPECT_EQ(std::get<wire::worker::Error>(*refused).message,
            "session already has an attached client");

  ASSERT_TRUE(c->input("ping\r"));
  auto rest = c->read_until("");
  EXPECT_NE(rest.output.find("got:ping"), std::string::npos) << rest.output;
  ASSERT_TRUE(rest.last);
  ASSERT_TRUE(std::holds_alternative<wire::worker::Exited>(*rest.last));
  EXPECT_EQ(std::get<wire::worker::Exited>(*rest.last).exit_code, 3);
  EXPECT_TRUE(exit_code_is(s.id, 3));
  EXPECT_TRUE(snapshot(s.id)->exited_at);
  EXPECT_NE(log_of(s.id).find("got:ping"), std::string::npos);
  // The worker leaves once its client has gone.
  c.reset();
  EXPECT_TRUE(eventually([&] { return !dorv::process_scan::identity_runs(s.worker_pid, 0); }));
}

TEST_F(WorkerProcess, FirstLineMustBeAttach) {
  auto agent = script("agent.sh", "sleep 30\n");
  auto s = create(spec_for(agent));
  auto c = AttachClient::connect(s.worker_port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(wire::worker::Resize{10, 10}));
  auto m = c->next();
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<wire::worker::Error>(*m));
  EXPECT_EQ(std::get<wire::worker::Error>(*m).message, "expected attach handshake");
  EXPECT_TRUE(c->closed_by_peer());
  // A frame-line client is answered in frame lines.
  auto f = AttachClient::connect(s.worker_port, client::WireFormat::Frames);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->attach());
  auto attached = f->next();
  ASSERT_TRUE(attached);
  EXPECT_TRUE(std::holds_alternative<wire::worker::Attached>(*attached));
}

TEST_F(WorkerProcess, SilentAttachClientsAreCutOffAndNeverLockTheUserOut) {
  auto agent = script("agent.sh", "sleep 30\n");
  auto s = create(spec_for(agent));
  ASSERT_NE(s.worker_port, 0);
  // More silent clients than may wait at once: the longest waiting are dropped for newer ones.
  std::vector<AttachClient> silent;
  for (int i = 0; i < 20; ++i) {
    auto c = AttachClient::connect(s.worker_port);
    ASSERT_TRUE(c);
    silent.push_back(std::move(*c));
  }
  EXPECT_TRUE(silent.front().closed_by_peer(2000ms));
  auto user = AttachClient::connect(s.worker_port);
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->attach());
  auto attached = user->next();
  ASSERT_TRUE(attached);
  EXPECT_TRUE(std::holds_alternative<wire::worker::Attached>(*attached));
  // Those left are told and closed once the handshake time has passed.
  auto told = silent.back().next(8000ms);
  ASSERT_TRUE(told);
  ASSERT_TRUE(std::holds_alternative<wire::worker::Error>(*told));
  EXPECT_EQ(std::get<wire::worker::Error>(*told).message, "no attach handshake in time");
  EXPECT_TRUE(silent.back().closed_by_peer());
}

TEST_F(WorkerProcess, AWorkerKilledWithSigkillGetsItsEndRecordedByTheDaemon) {
  auto agent = script("agent.sh", "sleep 60\n");
  auto s = create(spec_for(agent));
  ASSERT_NE(s.worker_pid, 0u);
  ASSERT_TRUE(s.root_pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(s.worker_pid), SIGKILL), 0);
  EXPECT_TRUE(exit_code_is(s.id, 137));
  auto after = snapshot(s.id);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->exited_at);
  EXPECT_FALSE(after->background);
  // The agent does not run on without its worker.
  EXPECT_TRUE(eventually(
      [&] { return !dorv::process_scan::identity_runs(*s.root_pid, s.root_pid_start); }));
}

TEST_F(WorkerProcess, DetachedOutputComesBackWithTheReplayOnce) {
  auto agent = script("agent.sh",
                      "printf 'before\\n'\n"
                      "read a\n"
                      "sleep 0.5\n"
                      "printf 'while-away\\n'\n"
                      "read b\n"
                      "exit 0\n");
  auto s = create(spec_for(agent));
  {
    auto c = AttachClient::connect(s.worker_port);
    ASSERT_TRUE(c && c->attach());
    ASSERT_TRUE(c->next());
    EXPECT_NE(c->read_until("before").output.find("before"), std::string::npos);
    ASSERT_TRUE(c->input("x\r"));
    c->read_until("x");  // the echo, so the client leaves with nothing unread
  }                      // detach by closing
  EXPECT_TRUE(eventually([&] { return snapshot(s.id)->background; }));
  auto log_has = [&] { return log_of(s.id).find("while-away") != std::string::npos; };
  ASSERT_TRUE(eventually(log_has));
  auto c = AttachClient::connect(s.worker_port);
  ASSERT_TRUE(c && c->attach());
  ASSERT_TRUE(c->next());
  // The replay redraws the screen: both lines once, nothing twice.
  auto seen = c->read_until("while-away");
  EXPECT_NE(seen.output.find("before"), std::string::npos);
  auto pos = seen.output.find("while-away");
  ASSERT_NE(pos, std::string::npos) << seen.output << "\nlog: " << log_of(s.id);
  ASSERT_FALSE(seen.last) << "the session ended early (exit "
                          << snapshot(s.id)->exit_code.value_or(-1) << "); log: " << log_of(s.id);
  auto more = c->read_until("while-away", 500ms);
  EXPECT_EQ(more.output.find("while-away"), std::string::npos);
  ASSERT_FALSE(more.last) << "the session ended early (exit "
                          << snapshot(s.id)->exit_code.value_or(-1) << "); log: " << log_of(s.id);
  ASSERT_TRUE(c->input("y\r"));
  auto end = c->read_until("");
  ASSERT_TRUE(end.last) << end.output << "\nlog: " << log_of(s.id)
                        << "\nexit: " << snapshot(s.id)->exit_code.value_or(-1);
  EXPECT_TRUE(std::holds_alternative<wire::worker::Exited>(*end.last));
}

TEST_F(WorkerProcess, SubprocessSessionsReplayTheRawBacklog) {
  auto agent = script("agent.sh", "printf 'line one\\nlast line'\nexit 1\n");
  auto spec = spec_for(agent);
  spec.kind = dorv::launch_plan::LaunchMode::Subprocess;
  auto s = create(spec);
  EXPECT_TRUE(exit_code_is(s.id, 1));
  // A late client still gets the output and the exit code within the linger.
  auto c = AttachClient::connect(s.worker_port);
  ASSERT_TRUE(c && c->attach());
  auto attached = c->next();
  ASSERT_TRUE(attached);
  EXPECT_EQ(std::get<wire::worker::Attached>(*attached).session.exit_code, 1);
  auto seen = c->read_until("");
  EXPECT_EQ(seen.output, "line one\nlast line\n");
  ASSERT_TRUE(seen.last);
  EXPECT_EQ(std::get<wire::worker::Exited>(*seen.last).exit_code, 1);
  EXPECT_TRUE(c->closed_by_peer());
}

TEST_F(WorkerProcess, InterruptKillsTheAgentWith130) {
  auto agent = script("agent.sh", "printf 'ready\\n'\nexec sleep 60\n");
  auto s = create(spec_for(agent));
  auto c = AttachClient::connect(s.worker_port);
  ASSERT_TRUE(c && c->attach());
  ASSERT_TRUE(c->next());
  c->read_until("ready");
  ASSERT_TRUE(c->send(wire::worker::Interrupt{}));
  EXPECT_TRUE(exit_code_is(s.id, 130));
  EXPECT_TRUE(eventually([&] {
    auto snap = snapshot(s.id);
    return snap->ctrl_c && snap->ctrl_c->daemon_kill_finished_at_ms;
  }));
  auto snap = snapshot(s.id);
  ASSERT_TRUE(snap->ctrl_c);
  EXPECT_TRUE(snap->ctrl_c->fast_path);
  EXPECT_TRUE(eventually([&] { return !dorv::process_scan::identity_runs(*s.root_pid, 0); }));
}

TEST_F(WorkerProcess, TerminateByTheDaemonKeeps130) {
  auto agent = script("agent.sh", "exec sleep 60\n");
  auto spec = spec_for(agent);
  spec.background_on_launch = true;
  auto s = create(spec);
  auto t = daemon_client::terminate_session(state, s.id);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->exit_code, 130);
  // The worker sees its agent die by the signal; its own rewrite must keep the daemon's 130.
  EXPECT_TRUE(eventually([&] { return !dorv::process_scan::identity_runs(s.worker_pid, 0); }));
  EXPECT_EQ(snapshot(s.id)->exit_code, 130);
}

// The dashboard's address and capability reach the worker and its agent through their
// environment blocks, not through the daemon's own environment.
TEST_F(WorkerProcess, TheWorkerAndItsAgentGetTheDashboardAddressAndToken) {
  auto info = state_files::read_daemon_info_file(state / "daemon.json");
  ASSERT_TRUE(info && info->dashboard_port && info->dashboard_token);
  const std::string server_url = "http://127.0.0.1:" + std::to_string(*info->dashboard_port);
  auto agent = script("agent.sh",
                      "printf 'server=%s token=%s\\n' \"$DORV_DAEMON_HTTP_SERVER\" "
                      "\"$DORV_DAEMON_HTTP_TOKEN\"\nexec sleep 60\n");
  auto spec = spec_for(agent);
  spec.background_on_launch = true;
  auto s = create(spec);
  ASSERT_FALSE(s.id.empty());
  const std::string line = "server=" + server_url + " token=" + *info->dashboard_token;
  EXPECT_TRUE(eventually([&] { return log_of(s.id).find(line) != std::string::npos; }))
      << log_of(s.id);
  EXPECT_EQ(dorv::process_scan::environ_value(s.worker_pid, "DORV_DAEMON_HTTP_SERVER"),
            std::optional<std::string>(server_url));
  EXPECT_EQ(dorv::process_scan::environ_value(s.worker_pid, "DORV_DAEMON_HTTP_TOKEN"),
            info->dashboard_token);
  ASSERT_TRUE(daemon_client::terminate_session(state, s.id));
}

TEST_F(WorkerProcess, AGoneDaemonEndsTheSessionWith137) {
  auto agent = script("agent.sh", "exec sleep 60\n");
  auto s = create(spec_for(agent));
  auto info = state_files::read_daemon_info_file(state / "daemon.json");
  ASSERT_TRUE(info);
  ::kill(static_cast<pid_t>(info->pid), SIGKILL);
  EXPECT_TRUE(exit_code_is(s.id, 137));
  EXPECT_TRUE(eventually([&] { return !fs::exists(state / "specs" / (s.id + ".json")); }));
  EXPECT_TRUE(eventually([&] { return !dorv::process_scan::identity_runs(*s.root_pid, 0); }));
}

TEST_F(WorkerProcess, ABadSpecEndsTheWorkerWithOne) {
  fs::path spec = tmp.path() / "bad.json";
  std::ofstream(spec) << "{not json";
  int code = -1;
  auto out =
      run_shell(env() + DORV_EXE " __worker --state-dir '" + state.string() +
                    "' --session-id sess-9-9 --daemon-pid 1 --spec-file '" + spec.string() + "'",
                &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("[dorv] failed to read worker spec: "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(state / "sessions" / "sess-9-9.json"));
}

// The start failure's text is built where the launch failed and printed by one helper: the line
// carries the prefix once.
TEST_F(WorkerProcess, AnAgentThatCannotStartEndsTheWorkerWithOne) {
  auto spec = spec_for(work / "unused.sh");
  spec.kind = dorv::launch_plan::LaunchMode::Subprocess;
  spec.plan.command = {(work / "no-such-agent").string()};
  int code = -1;
  auto out = run_worker_by_hand("sess-6-6", spec, &code);
  EXPECT_EQ(code, 1) << out;
  const auto at = out.find("failed to start subprocess session: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_TRUE(at >= 7 && out.compare(at - 7, 7, "[dorv] ") == 0) << out;
  EXPECT_EQ(out.find("[dorv] [dorv] "), std::string::npos) << out;
}

TEST_F(WorkerProcess, RepeatSessionsRunAgainUntilTheDaemonGoes) {
  wire::WorkerLaunchSpec spec = spec_for(script("unused.sh", "exit 0\n"));
  spec.kind = dorv::launch_plan::LaunchMode::Subprocess;
  spec.attachable = false;
  spec.background_on_launch = true;
  spec.repeat_interval_secs = 0;
  spec.repeat_run_command = std::vector<std::string>{"/bin/sh", "-c", "printf 'tick'"};
  auto s = create(spec);
  ASSERT_FALSE(s.id.empty());
  EXPECT_EQ(s.worker_port, 0);
  EXPECT_FALSE(s.attachable);
  EXPECT_TRUE(s.background);
  // The last line without a newline is captured with one, once per run.
  ASSERT_TRUE(eventually([&] {
    const auto log = log_of(s.id);
    return log.find("tick\ntick\n") != std::string::npos;
  }));
  auto info = state_files::read_daemon_info_file(state / "daemon.json");
  ASSERT_TRUE(info);
  ::kill(static_cast<pid_t>(info->pid), SIGKILL);
  EXPECT_TRUE(exit_code_is(s.id, 137));
  EXPECT_TRUE(eventually([&] { return !fs::exists(state / "specs" / (s.id + ".json")); }));
}

TEST_F(WorkerProcess, ARepeatCommandThatCannotStartIsLoggedAndRetried) {
  wire::WorkerLaunchSpec spec = spec_for(script("unused.sh", "exit 0\n"));
  spec.kind = dorv::launch_plan::LaunchMode::Subprocess;
  spec.attachable = false;
  spec.repeat_interval_secs = 0;
  spec.repeat_run_command = std::vector<std::string>{(work / "no-such-program").string()};
  auto s = create(spec);
  ASSERT_TRUE(eventually([&] {
    const auto log = log_of(s.id);
    auto first = log.find("[dorv repeat] failed to start child run: ");
    return first != std::string::npos &&
           log.find("[dorv repeat] failed to start child run: ", first + 1) != std::string::npos;
  }));
  EXPECT_FALSE(snapshot(s.id)->root_pid);
}

// The worker run by hand, its daemon being this test process: the worker's own exit code is 0
// whatever the agent's, and a transcript gets the output.
TEST_F(WorkerProcess, WorkerExitsZeroAfterAFailingAgent) {
  auto spec = spec_for(script("agent.sh", "printf 'to the transcript\\n'\nexit 1\n"));
  spec.background_on_launch = true;
  spec.transcript_path = (tmp.path() / "transcripts" / "t.txt").string();
  int code = -1;
  auto out = run_worker_by_hand("sess-5-5", spec, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(snapshot("sess-5-5")->exit_code, 1);
  EXPECT_FALSE(fs::exists(spec_file_of("sess-5-5")));
  std::ifstream in(*spec.transcript_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("to the transcript"), std::string::npos);
}

TEST_F(WorkerProcess, TheAttachPortServesOnlyThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  auto s = create(spec_for(script("agent.sh", "printf 'private output\\n'\nexec sleep 30\n")));
  ASSERT_NE(s.worker_port, 0);
  const std::string py =
      "import socket;s=socket.create_connection(('127.0.0.1'," + std::to_string(s.worker_port) +
      "));s.sendall(b'{\\\"op\\\":\\\"attach\\\"}\\n');s.settimeout(3)\ntry: "
      "print(repr(s.recv(4096)))\nexcept (ConnectionResetError, TimeoutError): print(repr(b''))";
  auto out = run_shell(
      "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c \"" + py + "\"");
  EXPECT_EQ(out, "b''\n");
  // This user is still served.
  auto c = AttachClient::connect(s.worker_port);
  ASSERT_TRUE(c && c->attach());
  auto m = c->next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<wire::worker::Attached>(*m));
}

TEST_F(WorkerProcess, TheDaemonsCtrlCHandOffSurvivesTheWorkersRewrites) {
  auto s = create(spec_for(script("agent.sh", "exec sleep 60\n")));
  wire::CtrlCProfile p;
  p.cli_pid = 4242;
  auto r = daemon_client::send_direct_tcp_request(state, wire::request::Interrupt{s.id, p}, 5000ms);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::holds_alternative<wire::response::Interrupted>(*r));
  // The agent dies by the daemon's kill; the worker records its exit over the patched file.
  EXPECT_TRUE(eventually([&] { return !dorv::process_scan::identity_runs(s.worker_pid, 0); }));
  // The daemon's kill thread finishes its bookkeeping after the kill.
  EXPECT_TRUE(eventually([&] {
    auto done = snapshot(s.id);
    return done && done->ctrl_c && done->ctrl_c->daemon_kill_finished_at_ms;
  }));
  auto snap = snapshot(s.id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->exit_code, 130);
  ASSERT_TRUE(snap->ctrl_c);
  EXPECT_TRUE(snap->ctrl_c->fast_path);
  EXPECT_EQ(snap->ctrl_c->cli_pid, 4242u);
  EXPECT_TRUE(snap->ctrl_c->daemon_kill_finished_at_ms);
}

TEST_F(WorkerProcess, ListLogsAndKillFromTheCommandLine) {
  auto spec = spec_for(script("agent.sh", "printf 'visible in logs\\n'\nexec sleep 60\n"));
  spec.background_on_launch = true;  // listed as a background session
  auto s = create(spec);
  ASSERT_TRUE(
      eventually([&] { return log_of(s.id).find("visible in logs") != std::string::npos; }));
  int code = -1;
  auto list = run_shell(env() + DORV_EXE " list", &code);
  EXPECT_EQ(code, 0) << list;
  EXPECT_NE(list.find(s.id), std::string::npos) << list;
  auto logs = run_shell(env() + DORV_EXE " logs " + s.id, &code);
  EXPECT_NE(logs.find("visible in logs"), std::string::npos) << logs;
  auto kill = run_shell(env() + DORV_EXE " kill " + s.id, &code);
  EXPECT_EQ(code, 0) << kill;
  EXPECT_TRUE(exit_code_is(s.id, 130));
  EXPECT_TRUE(eventually([&] { return !dorv::process_scan::identity_runs(*s.root_pid, 0); }));
}

// Each of a worker's threads carries its name; an attach connection's two threads end with it,
// the session's own stay until the session ends.
TEST_F(WorkerProcess, TheWorkersThreadsCarryTheirNamesAndAClientsEndWithIt) {
  auto s = create(spec_for(script("agent.sh", "printf 'ready\\n'\nexec sleep 60\n")));
  ASSERT_FALSE(s.id.empty());
  const std::string pid = std::to_string(s.worker_pid);
  auto count = [&](std::string_view name) {
    auto names = dorv::test::thread_names(pid);
    return std::count(names.begin(), names.end(), name);
  };
  auto listing = [&] {
    std::string out;
    for (const auto& n : dorv::test::thread_names(pid)) out += n + " ";
    return out;
  };
  const std::vector<std::string> session_threads = {"dorv-out-pump", "dorv-exit-watch",
                                                    "dorv-watchdog", "dorv-peer-watch"};
  {
    auto c = AttachClient::connect(s.worker_port);
    ASSERT_TRUE(c && c->attach());
    ASSERT_TRUE(c->next());
    c->read_until("ready");
    // A thread names itself once it runs: on a loaded machine that can come after "ready". Only
    // the main thread keeps the process's own name: no thread is left unnamed.
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& name : session_threads)
            if (count(name) != 1) return false;
          return count("dorv-attach") == 1 && count("dorv-attach-wr") == 1 && count("dorv") == 1;
        },
        15000ms))
        << listing();
  }
  EXPECT_TRUE(eventually([&] { return count("dorv-attach") == 0 && count("dorv-attach-wr") == 0; }))
      << listing();
  for (const auto& name : session_threads)
    EXPECT_EQ(count(name), 1) << name << " among " << listing();
  ASSERT_TRUE(daemon_client::terminate_session(state, s.id));
  EXPECT_TRUE(eventually([&] { return !dorv::process_scan::identity_runs(s.worker_pid, 0); }));
}

// A client that attaches and then reads nothing while the agent floods it: it holds its writer
// only until a send times out, so the agent's end is recorded and the worker leaves; when the
// daemon goes, the worker cuts the connection at once and leaves without waiting for the writer.
class WorkerStalledClient : public WorkerProcess {
 protected:
  int fd = -1;
  void TearDown() override {
    if (fd >= 0) ::close(fd);
    WorkerProcess::TearDown();
  }
  // Attaches with a small fixed receive buffer, so the worker's sends stall at once, and never
  // reads.
  void attach_and_stall(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto attach =
        client::encode_worker_client_line(wire::worker::Attach{}, client::WireFormat::Json);
    ASSERT_TRUE(attach && client::write_all(fd, *attach));
  }
  wire::SessionSnapshot flooding_session(const std::string& then,
                                         std::optional<std::uint64_t> backlog = std::nullopt) {
    auto spec = spec_for(script("agent.sh",
                                "sleep 1\n"
                                "head -c 8000000 /dev/zero | tr '\\0' x | fold -w 200\n" +
                                    then));
    spec.kind = dorv::launch_plan::LaunchMode::Subprocess;
    spec.background_on_launch = true;  // no linger once the agent has ended
    spec.backlog_bytes = backlog;
    return create(spec);
  }
};

TEST_F(WorkerStalledClient, TheAgentsEndIsRecordedAndTheWorkerLeaves) {
  auto s = flooding_session("exit 4\n");
  ASSERT_FALSE(s.id.empty());
  attach_and_stall(s.worker_port);
  EXPECT_TRUE(exit_code_is(s.id, 4));
  EXPECT_TRUE(
      eventually([&] { return !dorv::process_scan::identity_runs(s.worker_pid, 0); }, 90000ms));
  EXPECT_EQ(snapshot(s.id)->exit_code, 4);
  EXPECT_FALSE(fs::exists(state / "specs" / (s.id + ".json")));
}

// The client attaches only after the flood, so the replay of the backlog is what it stops
// reading: the replay's failed write gives up the client's slot, and the worker still leaves.
TEST_F(WorkerStalledClient, AReplayTheClientStopsReadingGivesUpItsSlot) {
  auto s = flooding_session("sleep 2\nexit 4\n", 8000000);
  ASSERT_FALSE(s.id.empty());
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(state / "logs" / (s.id + ".log"), ec) >= 8000000;
  }));
  attach_and_stall(s.worker_port);
  EXPECT_TRUE(exit_code_is(s.id, 4));
  EXPECT_TRUE(
      eventually([&] { return !dorv::process_scan::identity_runs(s.worker_pid, 0); }, 90000ms));
}

TEST_F(WorkerStalledClient, AGoneDaemonEndsTheWorkerWithoutWaitingForTheWriter) {
  auto s = flooding_session("printf 'flooded\\n' >&2\nexec sleep 60\n");
  ASSERT_FALSE(s.id.empty());
  attach_and_stall(s.worker_port);
  ASSERT_TRUE(eventually([&] { return log_of(s.id).find("flooded") != std::string::npos; }));
  auto info = state_files::read_daemon_info_file(state / "daemon.json");
  ASSERT_TRUE(info);
  ::kill(static_cast<pid_t>(info->pid), SIGKILL);
  EXPECT_TRUE(exit_code_is(s.id, 137));
  // The writer is stuck in a send that takes ten seconds to time out; the worker does not wait.
  EXPECT_TRUE(
      eventually([&] { return !dorv::process_scan::identity_runs(s.worker_pid, 0); }, 5000ms));
}
