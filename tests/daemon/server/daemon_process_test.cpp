// A real daemon started by the built binary in a temporary state folder, driven over its port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/thread_name.hpp"
#include "core/process_scan/scan.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/proto/dorv_v1.hpp"
#include "daemon/server/ravelproc_integration.hpp"
#include "daemon/session_flags/session_flags.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "daemon/state_files/state_files.hpp"
#include "daemon/wire/json_forms.hpp"
#include "gc/gc/registry/ops.hpp"
#include "ravelproc/broker_client.hpp"
#include "ravelproc/frame.hpp"
#include "ravelproc/naming.hpp"
#include "ravelproc/registry.hpp"
#include "test_support/eventually.hpp"
#include "test_support/sweep_turn.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace client = dorv::daemon::client;
namespace wire = dorv::daemon::wire;
namespace state_files = dorv::daemon::state_files;
namespace daemon_client = dorv::daemon::daemon_client;
using namespace std::chrono_literals;

using dorv::test::SweepTurn;

namespace {

// code stays -1 when the command could not be started or did not exit by itself, for example when
// a signal ended it. out holds stdout and stderr together.
struct Shell {
  int code = -1;
  std::string out;
};

// Blocks until every holder of the pipe's write end has closed it, so a background process that
// inherits the pipe delays the return. The appended 2>&1 belongs to the last command of a
// pipeline, so in "a | b" only the stderr of b is captured.
Shell run_shell(const std::string& cmd) {
  Shell r;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    // pclose returns a wait status, not an exit code: an exit with 2 arrives as 0x0200, from which
    // WEXITSTATUS takes the 2.
    int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

// Single quotes keep spaces, double quotes and dollar signs away from the shell. The text must
// hold no single quote itself, since that would end the quoting early. JSON payloads are passed
// through here too.
std::string quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

using dorv::test::eventually;

// A child process of ours, started through the shell, ended at scope exit.
struct Child {
  // A test that has reaped the process itself sets this to -1. The destructor then leaves alone a
  // number the kernel may already have given to another process.
  pid_t pid = -1;
  // The variables are set after the fork, so they reach the child and leave the test process
  // unchanged. The child leads its own process group, which lets the destructor end everything it
  // started. A command that begins with "exec" replaces the shell, so pid is then the program
  // itself. If fork fails, pid stays -1 and nothing is signalled later.
  explicit Child(const std::string& cmd, const std::vector<std::string>& env = {}) {
    pid = ::fork();
    // The child must not come back from this branch, or a second copy of the test run would
    // continue. _exit also skips the exit handlers and the buffers inherited from the parent.
    if (pid == 0) {
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // The negative number addresses the whole group, so background jobs of the shell end as well.
  // waitpid then collects the child, which would otherwise stay as a zombie until the test program
  // ends.
  ~Child() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Asks whether a start time can be read for the number now, so a reused number counts as alive.
// For their own children the tests poll waitpid instead, because an exited child keeps its process
// entry until its parent collects it.
bool pid_alive(std::uint32_t pid) {
  return dorv::process_scan::process_start_secs(pid).has_value();
}

// Each test gets a fresh home and state folder, so no test sees the daemon or the files of
// another. The daemon is reached on two levels: ask goes through the typed client, raw_exchange
// sends exact bytes to check the wire text. TearDown runs before the members are destroyed, so the
// daemon is stopped before its folder goes.
class DaemonProcess : public ::testing::Test {
 protected:
  // Must stay the first member: home and state are initialised from its path, and members are
  // built in declaration order.
  dorv::test::TempDir tmp{"dorv-daemon"};
  fs::path home = tmp.path() / "home";
  fs::path state = tmp.path() / "state";

  // The prefix for a shell command, with a trailing space so the command can follow directly. It
  // keeps the user's real home and state folder out of the tests. Tests that need the broker lane
  // write their own prefix without RAVELPROC_DISABLE.
  std::string env() const {
    return "env HOME=" + quote(home) + " DORV_DAEMON_STATE_DIR=" + quote(state) +
           " DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 ";
  }
  // extra_env lands after the assignments of env() and before the program, so it adds more
  // assignments to the same "env" call, and a repeated name takes the later value.
  Shell dorv(const std::string& args, const std::string& extra_env = "") {
    return run_shell(env() + extra_env + " " DORV_EXE " " + args);
  }
  // Reads the file anew on each call, so it follows a restart or a replaced record. It is empty
  // once the daemon has removed its record, so a test that needs the pid after a shutdown has to
  // save it first.
  std::optional<state_files::DaemonInfo> info() {
    auto i = state_files::read_daemon_info_file(state / "daemon.json");
    if (!i) return std::nullopt;
    return *i;
  }
  // Passes only when daemon.json can be read, and on that the tests rely when they dereference
  // info() without a check. The state folder is not created here; the daemon makes it, with the
  // permissions the first test checks.
  void start_daemon() {
    fs::create_directories(home);
    auto r = dorv("daemon restart");
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(info());
  }
  // A transport failure is recorded and turned into an Error response. The caller's check for the
  // expected alternative then fails in the normal way, and no empty result is dereferenced.
  wire::DaemonResponse ask(const wire::DaemonRequest& req) {
    auto r = daemon_client::send_direct_tcp_request(state, req, 5000ms);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : wire::DaemonResponse{wire::response::Error{"transport"}};
  }
  // One raw line to the daemon's port, one reply line (empty when it closed without one).
  std::string raw_exchange(const std::string& line) {
    // Each call opens its own connection and closes it on return, so whatever the daemon ties to a
    // connection does not carry over from one call to the next.
    auto s = client::connect_loopback(info()->port, 2000ms);
    EXPECT_TRUE(s);
    EXPECT_TRUE(client::write_all(*s, line));
    // Takes at most 1 MiB and waits up to 5 s. A read that fails comes back as "<error: ...>", so
    // a test that expects an empty reply does not pass by accident on a timeout.
    auto reply = client::read_line(s->native_handle(), {1 << 20, 5000ms});
    return reply ? *reply : std::string("<error: " + reply.error().message() + ">");
  }
  // Works from whatever daemon.json names at this point, and falls back to SIGKILL on that pid. A
  // test that leaves a record of a dead, fake or foreign process must therefore remove the file
  // before it ends. No record means there is nothing to stop.
  void TearDown() override {
    if (auto i = info()) {
      if (!daemon_client::shutdown_daemon(state)) ::kill(static_cast<pid_t>(i->pid), SIGKILL);
    }
  }
};

}  // namespace

TEST_F(DaemonProcess, StartsPublishesAndAnswersBothLineForms) {
  start_daemon();
  auto i = info();
  EXPECT_EQ(i->version, std::optional<std::string>("2.8.78"));
  // The mask drops bits outside the read, write and execute sets before the comparison. The folder
  // must be exactly 0700 and the record exactly 0600, so no other user can read the port from it.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(state / "daemon.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto m = ask(wire::request::Metrics{});
  ASSERT_TRUE(std::holds_alternative<wire::response::Metrics>(m));
  EXPECT_EQ(std::get<wire::response::Metrics>(m).pid, i->pid);
  // A JSON line is answered with a JSON line, a frame line with a frame line.
  EXPECT_EQ(raw_exchange("{\"op\":\"shutdown\",\"expected_daemon\":{\"pid\":1,\"start_time\":2}}\n")
                .rfind("{\"op\":\"error\",\"message\":\"refusing shutdown for a different daemon "
                       "generation",
                       0),
            0u);
  auto frame = client::encode_request_line(wire::request::Metrics{}, client::WireFormat::Frames);
  // rfind with start position 0 can match only at index 0, so a result of 0 means "begins with"
  // and the rest of the line stays open.
  EXPECT_EQ(raw_exchange(*frame).rfind("DORV-FRAME/1 444f5256 ", 0), 0u);
  // A line that is no request gets no reply.
  EXPECT_EQ(raw_exchange("{\"op\":\"nope\"}\n"), "");
  auto events = state_files::read_text_file(state / "daemon-events.jsonl");
  ASSERT_TRUE(events);
  EXPECT_NE(events->find("\"wire_format\":\"proto-v1\""), std::string::npos);
  EXPECT_NE(events->find("\"wire_format\":\"json\""), std::string::npos);
  // The call returns the pid of the daemon it stopped. The discovery file is checked without
  // polling, so it has to be gone by the time the call returns.
  auto stopped = daemon_client::shutdown_daemon(state);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, i->pid);
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
}

// Runs the same command against two fake records, one version below and one above the binary's
// 2.8.78. The fake closes each connection without a reply, so the version can come only from the
// record.
TEST_F(DaemonProcess, ReplacesAnOlderDaemonAndLeavesANewerOne) {
  fs::create_directories(state);
  fs::create_directories(home);
  for (std::string version : {"2.0.0", "3.0.0"}) {
    // A stand-in daemon: a loopback listener whose record claims the version.
    Child fake(
        "exec python3 -c \"import socket,time\ns=socket.socket();s.bind(('127.0.0.1',0));"
        "s.listen();open('" +
        (tmp.path() / "port").string() +
        "','w').write(str(s.getsockname()[1]))\nwhile True: c,_=s.accept();c.close()\"");
    // Opening the file creates it before the number is written, so existence alone could give an
    // empty text and make stoi throw. A size above 0 shows that the number has arrived.
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(tmp.path() / "port") && fs::file_size(tmp.path() / "port") > 0; }));
    state_files::DaemonInfo fake_info;
    // The command starts with "exec", so this pid belongs to the Python listener and not to a
    // shell around it. The pid and the start time therefore describe the same process.
    fake_info.pid = static_cast<std::uint32_t>(fake.pid);
    // The record names the process by its start time too: a pid alone is never signalled.
    fake_info.pid_start =
        dorv::process_scan::process_start_secs(static_cast<std::uint32_t>(fake.pid)).value_or(0);
    fake_info.port =
        static_cast<std::uint16_t>(std::stoi(*state_files::read_text_file(tmp.path() / "port")));
    fake_info.version = version;
    ASSERT_TRUE(state_files::write_daemon_info_file(state / "daemon.json", fake_info));
    // Without this the wait in the second round would be met at once by the old file, and the
    // record would carry the port of the first listener.
    fs::remove(tmp.path() / "port");
    auto r = dorv("top --once", "DORV_ALLOW_DAEMON_SPAWN=1");
    if (version == "2.0.0") {
      EXPECT_NE(r.out.find("[dorv] restarting daemon: running 2.0.0 != binary 2.8.78"),
                std::string::npos)
          << r.out;
      // With WNOHANG, waitpid gives 0 while the process runs and its pid once, at the moment it is
      // collected. The poll can succeed a single time, and after that the number is no longer
      // ours, hence the reset to -1.
      EXPECT_TRUE(eventually([&] { return ::waitpid(fake.pid, nullptr, WNOHANG) == fake.pid; }));
      fake.pid = -1;
      ASSERT_TRUE(info());
      EXPECT_EQ(info()->version, std::optional<std::string>("2.8.78"));
      // The second round writes its own record into the same folder, so the real daemon started in
      // this round has to be gone before that.
      ASSERT_TRUE(daemon_client::shutdown_daemon(state));
    } else {
      EXPECT_NE(r.out.find("daemon pid " + std::to_string(fake.pid) +
                           " runs version 3.0.0, newer than this dorv 2.8.78"),
                std::string::npos)
          << r.out;
      EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(fake.pid)));
      // The fake ends with this loop round. If its record stayed, TearDown would try to stop a
      // process number that is no longer in use.
      fs::remove(state / "daemon.json");
    }
  }
}

TEST_F(DaemonProcess, RefusesToStartWithoutTheSpawnPermission) {
  fs::create_directories(home);
  // No spawn permission is passed here. The refusal concerns a daemon started on the side by
  // another command; "daemon restart" in start_daemon works without the variable.
  auto r = dorv("top --once");
  EXPECT_NE(r.out.find("daemon spawn is not allowed from this dorv mode; only a normal dorv "
                       "launch may set DORV_ALLOW_DAEMON_SPAWN=1"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(state / "daemon.json"));
}

// The checkout session id of this test process, as a launch names its own session.
std::string own_session_id() {
  // Pid and start time together name one process even when the number is reused: pid 4321 started
  // at second 1700000000 gives "dorv-4321-1700000000". The daemon checks such an id against the
  // process that sends it, so a made-up id would be refused.
  return "dorv-" + std::to_string(::getpid()) + "-" +
         std::to_string(dorv::process_scan::process_start_secs(::getpid()).value_or(0));
}

TEST_F(DaemonProcess, CheckoutClaimsAndSessionFlags) {
  start_daemon();
  const std::string key = R"({"worktree":"/w/repo","common_git_dir":"/w/repo/.git"})";
  // The pid field says 1 although this process sends the line, and the daemon accepts it all the
  // same for A. What it holds against the sender is the session id.
  auto present = [&](const std::string& id) {
    return R"({"checkout_op":"present","checkout":)" + key + R"(,"occupant":{"session_id":")" + id +
           R"(","pid":1,"tool":"claude","run":null,"started_at":5,"claimed":true}})"
           "\n";
  };
  const std::string a_id = own_session_id();
  // This connection is A's presence and stays open until a->close() below. A short exchange
  // through raw_exchange would end the presence as soon as it returned.
  auto a = client::connect_loopback(info()->port, 2000ms);
  ASSERT_TRUE(a);
  // The other session's process must not inherit A's presence and keep it open.
  ::fcntl(a->native_handle(), F_SETFD, FD_CLOEXEC);
  ASSERT_TRUE(client::write_all(*a, present(a_id)));
  auto reply = client::read_line(a->native_handle(), {1 << 20, 2000ms});
  EXPECT_EQ(*reply, "{\"checkout_op\":\"present\",\"others\":[]}\n");
  // The daemon's restart grace refuses a fresh claim; a restoring one is granted.
  const std::string same_key = R"({"worktree":"/w/repo/","common_git_dir":"/w//repo/.git"})";
  // The paths are spelled with an extra slash here, yet "who" asked later with the plain key must
  // show the claim, so both spellings have to reach the same checkout. The text stops before the
  // value of "restoring" so that both variants can be built from it.
  std::string claim = R"({"checkout_op":"claim","checkout":)" + same_key + R"(,"session_id":")" +
                      a_id + R"(","restoring":)";
  auto first = raw_exchange(claim + "false}\n");
  // Timing decides the branch: shortly after the start the daemon may still be in its grace
  // period, later it is not. Either way A holds the claim from here on, and the checks below need
  // that.
  if (first.find("grace") != std::string::npos) {
    EXPECT_EQ(raw_exchange(claim + "true}\n"), "{\"checkout_op\":\"claimed\"}\n");
  } else {
    EXPECT_EQ(first, "{\"checkout_op\":\"claimed\"}\n");
  }
  // A second session is another process with its own wire connection: it announces itself as
  // the process it is, and stays present while its connection is open.
  const fs::path script = tmp.path() / "present.sh", out = tmp.path() / "present.out";
  {
    // $1 is the port and $2 the output file. $$ is bash's own pid, so the session names the real
    // sender. The final exec keeps both the pid and descriptor 3, so the connection stays open for
    // up to 60 s. The key is pasted into a printf format in single quotes and must hold neither a
    // percent sign nor a single quote.
    std::ofstream f(script);
    f << "exec 3<>/dev/tcp/127.0.0.1/$1\n"
         "printf '{\"checkout_op\":\"present\",\"checkout\":"
      << key
      << ",\"occupant\":{\"session_id\":\"dorv-%s-0\",\"pid\":%s,\"tool\":\"dorv\","
         "\"run\":null,\"started_at\":0,\"claimed\":false}}\\n' $$ $$ >&3\n"
         "IFS= read -r line <&3\n"
         "printf '%s\\n' \"$line\" > \"$2\"\n"
         "exec sleep 60\n";
  }
  // bash is named because /dev/tcp is a feature of that shell, not of every sh. The exec makes
  // b.pid equal to $$ in the script, so b_id below is the id the script announced.
  Child b("exec bash " + quote(script) + " " + std::to_string(info()->port) + " " + quote(out));
  const std::string b_id = "dorv-" + std::to_string(b.pid) + "-0";
  std::string b_reply;
  // The redirection creates the file before the line is in it, so an empty or missing line means
  // another try.
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(out);
    return f && std::getline(f, b_reply) && !b_reply.empty();
  }));
  EXPECT_NE(b_reply.find("\"session_id\":\"" + a_id + "\""), std::string::npos) << b_reply;
  EXPECT_NE(b_reply.find("\"claimed\":true"), std::string::npos) << b_reply;
  // This process forging B's id is refused, each way it could speak as B, and B stays present.
  const std::string forged =
      "{\"checkout_op\":\"refused\",\"reason\":\"the request does not come "
      "from session " +
      b_id + " or a process it started\",\"holder\":null}\n";
  EXPECT_EQ(
      raw_exchange(R"({"checkout_op":"claim","checkout":)" + key + R"(,"session_id":")" + b_id +
                   R"(","restoring":true})"
                   "\n"),
      forged);
  EXPECT_EQ(
      raw_exchange(R"({"checkout_op":"release","checkout":)" + key + R"(,"session_id":")" + b_id +
                   R"(","force":false})"
                   "\n"),
      forged);
  EXPECT_EQ(raw_exchange(present(b_id)), forged);
  // Looks at the state after the three forged requests: B is still listed and the claim is still
  // held, so the refusals changed nothing.
  const std::string who = raw_exchange(R"({"checkout_op":"who","checkout":)" + key + "}\n");
  EXPECT_NE(who.find(b_id), std::string::npos) << who;
  EXPECT_NE(who.find("\"claimed\":true"), std::string::npos) << who;
  // The confirmed release of the `claim` command may free another session's claim.
  EXPECT_EQ(
      raw_exchange(R"({"checkout_op":"release","checkout":)" + key + R"(,"session_id":")" + b_id +
                   R"(","force":true})"
                   "\n"),
      "{\"checkout_op\":\"released\",\"released\":false}\n");
  a->close();  // A's presence, and its claim, end with its connection
  // The daemon learns of the closed connection in its own time, so the list is asked again until A
  // is gone.
  EXPECT_TRUE(eventually([&] {
    return raw_exchange(R"({"checkout_op":"who","checkout":)" + key + "}\n").find(a_id) ==
           std::string::npos;
  }));

  // A flag that was never set reads as null and is not an error.
  EXPECT_EQ(raw_exchange(R"({"session_flag_op":"get","session_id":"s1","key":"k"})"
                         "\n"),
            "{\"session_flag_op\":\"get\",\"value\":null}\n");
  EXPECT_EQ(raw_exchange(
                R"({"session_flag_op":"set","session_id":"s1","key":"k","value":{"b":1,"a":[2]}})"
                "\n"),
            "{\"session_flag_op\":\"set\"}\n");
  // The value must come back with "b" before "a", as it was sent. A store that sorts its keys
  // would return {"a":[2],"b":1} and fail here.
  EXPECT_EQ(raw_exchange(R"({"session_flag_op":"get","session_id":"s1","key":"k"})"
                         "\n"),
            "{\"session_flag_op\":\"get\",\"value\":{\"b\":1,\"a\":[2]}}\n");
  // Worktree consent written by any process but the agent's own prompt hook is refused; a
  // decline, which only takes an allowance away, is kept.
  EXPECT_EQ(
      raw_exchange(R"({"session_flag_op":"set","session_id":"s1","key":"worktrees","value":true})"
                   "\n"),
      "{\"session_flag_op\":\"refused\",\"error\":\"worktree consent is recorded only from the "
      "agent's own prompt hook\"}\n");
  // The refused write must leave no value behind, not just report an error.
  EXPECT_EQ(raw_exchange(R"({"session_flag_op":"get","session_id":"s1","key":"worktrees"})"
                         "\n"),
            "{\"session_flag_op\":\"get\",\"value\":null}\n");
  EXPECT_EQ(
      raw_exchange(R"({"session_flag_op":"set","session_id":"s1","key":"worktrees","value":false})"
                   "\n"),
      "{\"session_flag_op\":\"set\"}\n");
  // A session that ends loses its flags.
  wire::SessionSnapshot snap;
  snap.id = "s1";
  snap.worker_pid = 999999;
  ASSERT_TRUE(state_files::write_session_snapshot_file(state / "sessions" / "s1.json", snap));
  // The session is known only from the snapshot file written above. The daemon still has to end
  // it, report exit code 130 and drop the flag "k" that was stored earlier.
  auto t = ask(wire::request::Terminate{"s1"});
  ASSERT_TRUE(std::holds_alternative<wire::response::Terminated>(t));
  EXPECT_EQ(std::get<wire::response::Terminated>(t).session.exit_code,
            std::optional<std::int32_t>(130));
  EXPECT_EQ(raw_exchange(R"({"session_flag_op":"get","session_id":"s1","key":"k"})"
                         "\n"),
            "{\"session_flag_op\":\"get\",\"value\":null}\n");
}

TEST_F(DaemonProcess, AdoptKillEndsARealProcessTree) {
  start_daemon();
  Child tree("sleep 300 & sleep 300 & wait");
  std::vector<std::uint32_t> kids;
  ASSERT_TRUE(eventually([&] {
    // The list is rebuilt on each try, so children seen by an earlier try are not counted twice.
    // The exact count of 2 also makes kids[0] and kids[1] valid below.
    kids.clear();
    for (const auto& [pid, p] : dorv::process_scan::process_table())
      if (p.ppid == static_cast<std::uint32_t>(tree.pid)) kids.push_back(pid);
    return kids.size() == 2;
  }));
  // Only the shell's pid is sent. accepted counts the roots in the request, so it is 1 although
  // three processes have to end.
  auto r = ask(wire::request::AdoptKill{{static_cast<std::uint32_t>(tree.pid)}, "ctrl_c_pty"});
  ASSERT_TRUE(std::holds_alternative<wire::response::AdoptKillAck>(r));
  EXPECT_EQ(std::get<wire::response::AdoptKillAck>(r).accepted, 1u);
  // The sleeps are children of the shell, not of this process, so waitpid cannot be used for them;
  // the shell itself is collected on the next line.
  EXPECT_TRUE(eventually([&] { return !pid_alive(kids[0]) && !pid_alive(kids[1]); }));
  EXPECT_TRUE(eventually([&] { return ::waitpid(tree.pid, nullptr, WNOHANG) == tree.pid; }));
  tree.pid = -1;
}

TEST_F(DaemonProcess, OrphanSweepReapsProcessesOfADeadOriginator) {
  SweepTurn turn;
  start_daemon();
  // The child exits at once and is collected, which leaves a number that no process holds: a dead
  // originator.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The two sleeps differ only in the originator, one dead and one this running test. Whatever the
  // sweep does differently to them must come from that.
  Child orphan("exec sleep 300", {"RAVELPROC_ORIGINATOR=DORV:" + std::to_string(gone)});
  Child kept("exec sleep 300", {"RAVELPROC_ORIGINATOR=DORV:" + std::to_string(::getpid())});
  // Until the child has run exec, the environment visible from outside is the one it inherited,
  // without the mark. A sweep before that point would not recognise the orphan.
  ASSERT_TRUE(eventually([&] {
    return dorv::process_scan::environ_value(static_cast<std::uint32_t>(orphan.pid),
                                             "RAVELPROC_ORIGINATOR")
        .has_value();
  }));
  auto r = ask(wire::request::ReapOrphans{});
  ASSERT_TRUE(std::holds_alternative<wire::response::ReapOrphansAck>(r));
  EXPECT_TRUE(eventually([&] { return ::waitpid(orphan.pid, nullptr, WNOHANG) == orphan.pid; }));
  orphan.pid = -1;
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(kept.pid)));
  ASSERT_TRUE(eventually([&] { return fs::exists(state / "orphan-sweep.last"); }));
  auto last = nlohmann::json::parse(*state_files::read_text_file(state / "orphan-sweep.last"));
  // Exactly one: the process whose originator is alive is not counted as found at all, rather than
  // found and then spared.
  EXPECT_EQ(last["found"], 1);
  EXPECT_EQ(last["reaped"], 1);
  auto status = dorv("daemon orphan-status --json");
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_NE(status.out.find("\"stale\":false"), std::string::npos);
}

TEST_F(DaemonProcess, ACreateWhoseWorkerFailsLeavesNoWorkerBehind) {
  start_daemon();
  // The launch spec keeps its default values. The create is still carried to the daemon and back
  // without a transport error; the failure arrives as an Error response.
  wire::WorkerLaunchSpec spec;
  auto r = daemon_client::send_daemon_request(state, wire::request::Create{spec});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(std::holds_alternative<wire::response::Error>(*r));
  EXPECT_NE(std::get<wire::response::Error>(*r).message.find("before writing its snapshot"),
            std::string::npos);
  // Looks once and without waiting, so the failed worker must be gone when the reply arrives. A
  // child in state Z has already ended and only waits to be collected, so it does not count.
  bool worker_left = false;
  for (const auto& [pid, p] : dorv::process_scan::process_table())
    if (p.ppid == info()->pid && p.state != 'Z') worker_left = true;
  EXPECT_FALSE(worker_left);
}

TEST_F(DaemonProcess, RefusesAConnectionFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  start_daemon();
  // The text passes through C++, the shell's double quotes and Python. \\\" reaches the shell as
  // \" and Python as a plain quote, while \\n stays an escape for Python. The bare \n before "try"
  // is a real line break, because a try block cannot follow a semicolon.
  std::string py = "import socket;s=socket.create_connection(('127.0.0.1'," +
                   std::to_string(info()->port) +
                   "));s.sendall(b'{\\\"op\\\":\\\"metrics\\\"}\\n')\ntry: "
                   "print(repr(s.recv(100)))\nexcept ConnectionResetError: print(repr(b''))";
  auto r = run_shell(
      "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c \"" + py + "\"");
  // Exit code 0 shows that the client really ran under the other user, so b'' is what it received
  // and not the trace of a failed launch. A close and a reset both print b'', since closing a
  // socket with unread data resets it.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "b''\n");
  // The same request from this user is answered, so the refusal depends on who asks and not on
  // what is asked.
  EXPECT_NE(raw_exchange("{\"op\":\"metrics\"}\n").find("\"op\":\"metrics\""), std::string::npos);
}

TEST_F(DaemonProcess, RefusesAGcRequestFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  start_daemon();
  // A purge of the trash asked by another user is never served: the connection closes unanswered.
  wire::GcOp purge;
  purge.value() = nlohmann::ordered_json::parse(dorv::gc::registry::write_gc_op(
      dorv::gc::registry::op::Purge{std::nullopt, std::string("trash"), false}));
  auto line = wire::request_json_line(wire::request::Gc{purge});
  ASSERT_TRUE(line);
  // The request goes through a file, which spares the JSON the quoting of the shell and of Python.
  std::ofstream(tmp.path() / "line.json") << *line << "\n";
  std::string py = "import socket;s=socket.create_connection(('127.0.0.1'," +
                   std::to_string(info()->port) + "));s.sendall(open('" +
                   (tmp.path() / "line.json").string() +
                   "','rb').read())\ntry: print(repr(s.recv(100)))\nexcept ConnectionResetError: "
                   "print(repr(b''))";
  // The other user has to pass through the folder and read the file. Without these rights open
  // would fail in the client, and the test would say nothing about the daemon.
  fs::permissions(tmp.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(tmp.path() / "line.json", fs::perms::all, fs::perm_options::add);
  auto r = run_shell(
      "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c \"" + py + "\"");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "b''\n");
  // The same request from this user gets a gc reply.
  EXPECT_NE(raw_exchange(*line + "\n").find("\"gc_op\""), std::string::npos);
}

TEST_F(DaemonProcess, TopRunsUnderAPtyAndQuitsOnQ) {
  start_daemon();
  // The script gives the program a real terminal, reads until the quit hint appears, sends q and
  // prints the exit code. The 20 s limit is checked between reads. "exit 0 True" means a normal
  // end with the heading seen in the output up to the hint.
  std::string py =
      "import os,pty,sys,time\npid,fd=pty.fork()\nif pid==0:\n "
      "os.execvp(sys.argv[1],sys.argv[1:])\n"
      "buf=b''\nend=time.time()+20\nwhile b'press q to quit' not in buf and time.time()<end:\n"
      " buf+=os.read(fd,4096)\nos.write(fd,b'q')\n_,st=os.waitpid(pid,0)\n"
      "print('exit',os.WEXITSTATUS(st),b'dorv top - sample' in buf)";
  std::ofstream(tmp.path() / "drive_top.py") << py;
  auto r =
      run_shell(env() + " python3 " + quote(tmp.path() / "drive_top.py") + " " DORV_EXE " top");
  EXPECT_NE(r.out.find("exit 0 True"), std::string::npos) << r.out;
}

TEST_F(DaemonProcess, KillNineMidWriteLeavesEveryStateFileWhole) {
  start_daemon();
  for (int i = 0; i < 20; ++i) {
    wire::SessionSnapshot s;
    s.id = "sess-" + std::to_string(i);
    s.worker_pid = 999999;
    // 200 arguments of 64 characters make at least 12,800 bytes for each file.
    s.command.assign(200, std::string(64, 'x'));  // big enough that a torn write would show
    ASSERT_TRUE(state_files::write_session_snapshot_file(state / "sessions" / (s.id + ".json"), s));
  }
  auto pid = info()->pid;
  std::atomic<bool> stop{false};
  // Keeps requests arriving so that the kill falls into the middle of work. Results are dropped
  // because failures are expected once the daemon is dead, and the 500 ms limits let the thread
  // notice stop soon.
  std::thread hammer([&] {
    for (int i = 0; !stop; i = (i + 1) % 20) {
      (void)daemon_client::send_direct_tcp_request(
          state, wire::request::Interrupt{"sess-" + std::to_string(i), {}}, 500ms);
      (void)daemon_client::send_direct_tcp_request(state, wire::request::ReapOrphans{}, 500ms);
    }
  });
  std::this_thread::sleep_for(400ms);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Set after the kill, so requests are still being sent at the moment the daemon dies. The thread
  // must be joined before the test reads the folder or returns.
  stop = true;
  hammer.join();
  ASSERT_TRUE(eventually([&] { return !pid_alive(pid); }));
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(state)) {
    auto name = e.path().filename().string();
    // The JSON state files; temporaries of interrupted writes may stay behind.
    if (!e.is_regular_file() || !(name.ends_with(".json") || name == "orphan-sweep.last")) continue;
    auto text = state_files::read_text_file(e.path());
    ASSERT_TRUE(text);
    EXPECT_TRUE(nlohmann::json::accept(*text)) << e.path();
    ++checked;
  }
  // The 20 snapshots must be among the files checked; otherwise a loop over an empty folder would
  // pass without having tested anything.
  EXPECT_GE(checked, 20);
  fs::remove(state / "daemon.json");
}

TEST_F(DaemonProcess, ServesRequestsOnTheBrokerFrameLane) {
  fs::create_directories(home);
  // Leaves out RAVELPROC_DISABLE, which env() would set, so that the daemon opens its broker lane.
  auto r = run_shell("env HOME=" + quote(home) + " DORV_DAEMON_STATE_DIR=" + quote(state) +
                     " DORV_DAEMON_TEST_MODE=1 " DORV_EXE " daemon restart");
  ASSERT_EQ(r.code, 0) << r.out;
  auto identity = ravelproc::registry::load_daemon_process(state / "daemon-identity.json");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pid, info()->pid);
  auto pipe = ravelproc::broker::open_pipe(identity->ipc_endpoint.path);
  ASSERT_TRUE(pipe) << pipe.error().message();
  ravelproc::broker::Frame f;
  f.envelope_version = 1;
  f.payload_protocol = 0x7C4C;
  f.request_id = 42;
  // The text "cli-1" is not what identifies the reply. The daemon answers with the number of the
  // frame: 42 in the frame and "rv-42" in the envelope inside it.
  f.payload = client::encode_request_frame(wire::request::Metrics{}, "cli-1")->first;
  auto bytes = ravelproc::frame_v1::encode_frame(f);
  ASSERT_TRUE(client::write_all(pipe->fd(), *bytes));
  std::string in;
  char buf[4096];
  std::optional<ravelproc::frame_v1::Decoded> reply;
  // A read may deliver only part of a frame, so the bytes are collected and decoded again from the
  // start. The decoder gives an error for bad data, an empty value while bytes are missing, or the
  // frame. A read of 0 means the daemon closed, and the test fails there.
  while (!reply) {
    auto n = pipe->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    in.append(buf, *n);
    auto d = ravelproc::frame_v1::try_decode_frame(in);
    ASSERT_TRUE(d);
    reply = *d;
  }
  EXPECT_EQ(reply->frame.request_id, 42u);
  auto env = dorv::proto::dorv_v1::decode_daemon_to_client_envelope(reply->frame.payload);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->request_id, "rv-42");
  auto resp =
      dorv::proto::dorv_v1::decode_daemon_to_client(reply->frame.payload, wire::kProtobufPayload);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(std::holds_alternative<wire::response::Metrics>(*resp));
  auto socket = ravelproc::naming::to_local_socket_name(identity->ipc_endpoint.path);
  ASSERT_TRUE(socket);
  // The socket must be seen here, or its absence after the shutdown would prove nothing.
  EXPECT_TRUE(fs::exists(*socket));
  const auto pid = info()->pid;
  ASSERT_TRUE(daemon_client::shutdown_daemon(state));
  EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }));
  EXPECT_FALSE(fs::exists(state / "daemon-identity.json"));
  // The daemon takes its socket file with it.
  EXPECT_FALSE(fs::exists(*socket));
}

TEST(LaneSockets, DeadOnesAreSweptLiveAndYoungOnesKept) {
  dorv::test::TempDir tmp{"dorv-lane"};
  auto bind_at = [&](const std::string& name, bool keep_listening) {
    const auto path = (tmp.path() / name).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating zero too. The whole path has to fit into sun_path, which holds 108
    // bytes on Linux.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    if (!keep_listening) {
      ::close(fd);  // the file stays, as after a kill -9
      fd = -1;
    }
    return std::pair{tmp.path() / name, fd};
  };
  auto [dead, d] = bind_at("dorv-rv-dead.sock", false);
  auto [live, l] = bind_at("dorv-rv-live.sock", true);
  auto [young, y] = bind_at("dorv-rv-young.sock", false);
  auto [other, o] = bind_at("someone-else.sock", false);
  // Three sockets are made an hour old and the young one keeps its fresh time. Only the dead one
  // meets every condition for removal: live still has a listener, young is too recent and other
  // has a foreign name. Hence the expected count of 1.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& p : {dead, live, other}) fs::last_write_time(p, old);
  EXPECT_EQ(dorv::daemon::server::sweep_dead_lane_sockets(tmp.path()), 1u);
  EXPECT_FALSE(fs::exists(dead));
  for (const auto& p : {live, young, other}) EXPECT_TRUE(fs::exists(p)) << p;
  ::close(l);
}

// The names the kernel keeps for the threads of a process.
std::set<std::string> thread_names(std::uint32_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  // Threads can end while the folder is read, so the error code forms are used in place of the
  // throwing ones. A process that is gone gives an empty set.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name;
    if (std::getline(std::ifstream(it->path() / "comm"), name)) out.insert(name);
  }
  return out;
}

TEST_F(DaemonProcess, BackgroundThreadsAreNamedAndStopWithTheDaemon) {
  fs::create_directories(home);
  // Host scans on (the sampler and the sweeper run), the sweep's first pass an hour away.
  auto r = run_shell("env HOME=" + quote(home) + " DORV_DAEMON_STATE_DIR=" + quote(state) +
                     " DORV_DAEMON_TEST_MODE=1 DORV_DAEMON_TEST_HOST_SCANS=1"
                     " DORV_ORPHAN_SWEEP_INTERVAL_MS=3600000 " DORV_EXE " daemon restart");
  ASSERT_EQ(r.code, 0) << r.out;
  const auto pid = info()->pid;
  // A checkout presence holds its connection (and its thread) open.
  auto held = client::connect_loopback(info()->port, 2000ms);
  ASSERT_TRUE(held);
  ASSERT_TRUE(client::write_all(
      *held,
      R"({"checkout_op":"present","checkout":{"worktree":"/w/r","common_git_dir":"/w/r/.git"},)"
      R"("occupant":{"session_id":")" +
          own_session_id() +
          R"(","pid":1,"tool":"claude","run":null,"started_at":5,)"
          R"("claimed":true}})"
          "\n"));
  // Waiting for the reply makes sure the daemon has taken in the presence before the threads are
  // looked at.
  ASSERT_TRUE(client::read_line(held->native_handle(), {1 << 20, 2000ms}));
  std::set<std::string> want;
  // Linux keeps at most 15 characters of a thread name, so a longer one such as
  // dorv-login-env-refresh is looked for in the form that kernel_thread_name gives.
  for (const char* n : {"dorv-orphan-sweep", "dorv-cpu-publish", "dorv-login-env-refresh",
                        "dorv-proc-sampler", "dorv-rv-frame-lane", "dorv-conn"})
    want.insert(common::kernel_thread_name(n));
  std::set<std::string> names;
  // std::includes needs both ranges sorted, which a set provides. Extra threads are allowed. names
  // keeps the result of the last try, so a failure prints what was really running.
  EXPECT_TRUE(eventually([&] {
    names = thread_names(pid);
    return std::includes(names.begin(), names.end(), want.begin(), want.end());
  })) << ::testing::PrintToString(names);
  // Every owned thread stops and is joined: the daemon finishes its orderly stop in time (the
  // client gives it 10 s), the held connection included.
  auto stopped = daemon_client::shutdown_daemon(state);
  ASSERT_TRUE(stopped) << stopped.error().message();
  auto events = *state_files::read_text_file(state / "daemon-events.jsonl");
  EXPECT_NE(events.find("\"op\":\"daemon_stopped\""), std::string::npos);
  char byte;
  // A result of 0 is an orderly close by the daemon. A reset would give -1, and leftover data
  // would give 1.
  EXPECT_EQ(::recv(held->native_handle(), &byte, 1, 0), 0);
}

// A kill that a request started runs to its end before the daemon exits: the agent here ignores
// SIGTERM, so only the SIGKILL that follows 150 ms later ends it.
TEST_F(DaemonProcess, AnInterruptKillFinishesBeforeTheDaemonExits) {
  start_daemon();
  // An ignored signal stays ignored across exec, whereas a handler would be reset, so the sleep
  // itself does not react to SIGTERM.
  Child agent("trap '' TERM; exec sleep 300");
  const auto pid = static_cast<std::uint32_t>(agent.pid);
  // Waits until the shell has become the sleep. An interrupt sent earlier could reach the shell
  // before its trap is set, and SIGTERM alone would then end it.
  ASSERT_TRUE(eventually([&] {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    return comm == "sleep";
  }));
  wire::SessionSnapshot snap;
  snap.id = "sess-1-1";
  snap.root_pid = pid;
  snap.root_pid_start = dorv::process_scan::process_start_secs(pid).value_or(0);
  fs::create_directories(state / "sessions");
  ASSERT_TRUE(state_files::write_session_snapshot_file(state / "sessions" / "sess-1-1.json", snap));
  auto r = ask(wire::request::Interrupt{"sess-1-1", {}});
  ASSERT_TRUE(std::holds_alternative<wire::response::Interrupted>(r));
  // The shutdown follows the interrupt reply directly, so it falls into the time between the two
  // signals.
  ASSERT_TRUE(daemon_client::shutdown_daemon(state));
  // Nothing but the daemon's kill ends the agent, and the daemon is gone now.
  const bool ended =
      eventually([&] { return ::waitpid(agent.pid, nullptr, WNOHANG) == agent.pid; }, 1000ms);
  EXPECT_TRUE(ended);
  // If the agent is still running, pid keeps its value so that the destructor ends it.
  if (ended) agent.pid = -1;
}

TEST_F(DaemonProcess, HandsTheStateFolderOverToASuccessor) {
  fs::create_directories(state);
  // A stderr log past its cap at start is rotated before the new daemon writes to it.
  std::ofstream(state / "daemon.stderr.log") << std::string(300 * 1024, 'x');
  start_daemon();
  // The old log is moved whole, all 307,200 bytes, and the new one starts nearly empty.
  EXPECT_EQ(fs::file_size(state / "daemon.stderr.log.1"), 300u * 1024);
  EXPECT_LT(fs::file_size(state / "daemon.stderr.log"), 4096u);
  // A copy taken before the record is overwritten; afterwards info() describes the successor and
  // the daemon's own pid could not be read from it.
  auto mine = *info();
  // Another daemon claiming the folder: this one stops within about a second and leaves the
  // successor's discovery file in place.
  auto successor = mine;
  successor.pid = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(state_files::write_daemon_info_file(state / "daemon.json", successor));
  EXPECT_TRUE(eventually([&] { return !pid_alive(mine.pid); }, 5000ms));
  EXPECT_EQ(info()->pid, successor.pid);
  auto events = *state_files::read_text_file(state / "daemon-events.jsonl");
  EXPECT_NE(events.find("\"op\":\"daemon_superseded_shutdown\""), std::string::npos);
  // The record names this test process. If it stayed, TearDown would fail to shut it down as a
  // daemon and then send SIGKILL to the test run itself.
  fs::remove(state / "daemon.json");
}

TEST_F(DaemonProcess, AnEndlessRequestLineIsCutOffAndTheDaemonServesOn) {
  start_daemon();
  auto s = client::connect_loopback(info()->port, 2000ms);
  ASSERT_TRUE(s);
  std::string chunk(1 << 20, 'x');
  bool cut = false;
  // Offers up to 24 MiB without a line feed and stops at the first failed write, which shows that
  // the daemon has closed the connection.
  for (int i = 0; i < 24 && !cut; ++i) cut = !client::write_all(*s, chunk);
  // Writes can succeed into socket buffers even when the daemon has stopped reading. The reading
  // side then decides: an error or an empty reply counts as cut off as well.
  if (!cut) {
    auto reply = client::read_line(s->native_handle(), {1 << 20, 5000ms});
    cut = !reply || reply->empty();
  }
  EXPECT_TRUE(cut);
  EXPECT_NE(raw_exchange("{\"op\":\"metrics\"}\n").find("\"op\":\"metrics\""), std::string::npos);
}

// Many clients that never end their lines hold no more than the shared budget between them,
// the daemon serves on, and it hands the memory back once they leave.
TEST_F(DaemonProcess, UnfinishedLinesOfManyClientsShareOneBudget) {
  start_daemon();
  const auto pid = info()->pid;
  // The kernel reports VmRSS in kB. For "VmRSS:   204800 kB", stoul skips the blanks, stops at the
  // unit and gives 204800, which makes 200 MiB.
  auto rss_mib = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) / 1024;
    // A process that has ended also reads as 0 and would meet the memory limit. The metrics
    // request after that check shows that the daemon is still there.
    return 0ul;
  };
  const std::string chunk(1 << 20, 'x');
  // Keeps the connections open, refused ones included, until clear(). The unfinished lines
  // therefore press on the daemon at the same time and not one after another.
  std::vector<client::Socket> clients;
  std::size_t cut = 0;
  for (int i = 0; i < 24; ++i) {
    auto s = client::connect_loopback(info()->port, 2000ms);
    ASSERT_TRUE(s);
    bool ok = true;
    for (int m = 0; m < 10 && ok; ++m) ok = static_cast<bool>(client::write_all(*s, chunk));
    if (!ok) ++cut;
    clients.push_back(std::move(*s));
  }
  // 240 MiB were sent without a line feed: the budget (64 MiB) refused the clients past it.
  EXPECT_GT(cut, 0u);
  EXPECT_LT(rss_mib(), 200ul);
  EXPECT_NE(raw_exchange("{\"op\":\"metrics\"}\n").find("\"op\":\"metrics\""), std::string::npos);
  clients.clear();
  EXPECT_TRUE(eventually([&] { return rss_mib() < 100; }, 8000ms)) << rss_mib() << " MiB";
}

TEST_F(DaemonProcess, PeriodicSweepWaitsOutTheGraceAndSparesHandedOverOriginators) {
  SweepTurn turn;
  fs::create_directories(home / ".dorv");
  std::ofstream(home / ".dorv" / "settings.json")
      << R"({"daemon":{"orphan_sweep":{"grace_ms":1}}})";
  auto dead_pid = [] {
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return static_cast<std::uint32_t>(p);
  };
  const std::uint32_t gone = dead_pid(), handed = dead_pid(), forgotten = 4000000;
  fs::create_directories(state);
  // Written in ascending order and before the daemon starts. With handed = 5123 the file is
  // "[5123,4000000]".
  std::ofstream(state / "handover-registry.json")
      << "[" << std::min(handed, forgotten) << "," << std::max(handed, forgotten) << "]";
  Child orphan("exec sleep 300", {"RAVELPROC_ORIGINATOR=DORV:" + std::to_string(gone)});
  Child spared("exec sleep 300", {"RAVELPROC_ORIGINATOR=DORV:" + std::to_string(handed)});
  ASSERT_TRUE(eventually([&] {
    return dorv::process_scan::environ_value(static_cast<std::uint32_t>(spared.pid),
                                             "RAVELPROC_ORIGINATOR")
        .has_value();
  }));
  auto r =
      dorv("daemon restart", "DORV_DAEMON_TEST_HOST_SCANS=1 DORV_ORPHAN_SWEEP_INTERVAL_MS=5000");
  ASSERT_EQ(r.code, 0) << r.out;
  // The first sweep (after 5 s) defers the orphan, the next one (grace 1 s passed) reaps it.
  const std::string orphan_pid = std::to_string(orphan.pid);
  // The orphan is reaped in the second pass at the earliest, about 10 s after the start at a 5 s
  // interval; 30 s leaves room for a slow machine.
  ASSERT_TRUE(
      eventually([&] { return ::waitpid(orphan.pid, nullptr, WNOHANG) == orphan.pid; }, 30000ms));
  orphan.pid = -1;
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(spared.pid)));
  std::string events;
  // Other processes of the machine may be listed beside it: look for it inside the lists.
  auto listed = [&](std::string_view key) {
    // Commas are put around the list and the pid so that only whole numbers match: in ",1234,567,"
    // the pid 123 is not found. The search goes on through later events, because the first list
    // with this key need not hold the orphan.
    const std::string head = "\"" + std::string(key) + "\":[";
    for (auto at = events.find(head); at != std::string::npos; at = events.find(head, at + 1)) {
      auto from = at + head.size();
      std::string list = "," + events.substr(from, events.find(']', from) - from) + ",";
      if (list.find("," + orphan_pid + ",") != std::string::npos) return true;
    }
    return false;
  };
  // The process can be gone before its event is in the log, so the file is read again until the
  // entry is there. The checks below then use the same text.
  EXPECT_TRUE(eventually([&] {
    events = *state_files::read_text_file(state / "daemon-events.jsonl");
    return listed("reaped_pids");
  }));
  EXPECT_TRUE(listed("deferred_pids")) << events;
  EXPECT_NE(events.find("\"trigger\":\"periodic\""), std::string::npos);
  // No process names 4000000 as its originator, so that entry is dropped. The other stays, because
  // the spared process still carries it.
  EXPECT_EQ(*state_files::read_text_file(state / "handover-registry.json"),
            "[" + std::to_string(handed) + "]");
}

TEST_F(DaemonProcess, LoopPlanEventsThroughTheSessionFlagClient) {
  start_daemon();
  using dorv::daemon::session_flags::get_session_flag;
  using dorv::daemon::session_flags::send_loop_plan_mode_event;
  // An absent flag is a success with an empty value. value() would throw if the call itself had
  // failed, so the two cases stay apart.
  EXPECT_EQ(get_session_flag(state, "s9", "loop_plan_mode").value(), std::nullopt);
  ASSERT_TRUE(send_loop_plan_mode_event(state, "s9", "Prompt"));
  // An event is either a plain string or an object with a single key that carries data, here the
  // id of the job.
  ASSERT_TRUE(send_loop_plan_mode_event(state, "s9", nlohmann::ordered_json{{"Created", "j1"}}));
  auto flag = get_session_flag(state, "s9", "loop_plan_mode");
  // Two layers are checked: whether the call succeeded, and whether the flag has a value. The
  // message is read only when the call failed.
  ASSERT_TRUE(flag && *flag) << (flag ? "" : flag.error().message());
  EXPECT_EQ((*flag)->dump(), R"({"pending":false,"dynamic":false,"jobs":["j1"]})");
  // The end of the session's loop state removes the flag.
  ASSERT_TRUE(send_loop_plan_mode_event(state, "s9", "End"));
  EXPECT_EQ(get_session_flag(state, "s9", "loop_plan_mode").value(), std::nullopt);
  // Without a daemon in the folder the result is an error and not an empty flag, so a caller can
  // tell "not set" from "nobody answered".
  EXPECT_FALSE(get_session_flag(state / "nowhere", "s9", "loop_plan_mode"));
}

TEST_F(DaemonProcess, PlanModeIsRefusedWhileALoopRunsInTheSession) {
  start_daemon();
  // The payload reaches the hook on stdin, and printf '%s' keeps percent signs in it from being
  // interpreted. The environment stands after the pipe and so applies to the dorv process. Each
  // call is a new process, so what one call learns about the session must be kept outside it for
  // the next.
  auto hook = [&](const std::string& event, const std::string& payload) {
    return run_shell("printf '%s' " + quote(payload) + " | " + env() +
                     "DORV_ALLOW_PLAN_MODE=0 " DORV_EXE " __cmd-scan --event " + event);
  };
  const std::string enter =
      R"({"session_id":"s7","hook_event_name":"PreToolUse","tool_name":"EnterPlanMode","tool_input":{},"cwd":"/tmp"})";
  // The starting point: the same event passes before a loop exists, so the refusal with code 2
  // below must come from the prompt in between.
  EXPECT_EQ(hook("PreToolUse", enter).code, 0);
  auto prompt = hook(
      "UserPromptSubmit",
      R"({"session_id":"s7","hook_event_name":"UserPromptSubmit","prompt":"/loop 5m check CI","cwd":"/tmp"})");
  EXPECT_EQ(prompt.code, 0) << prompt.out;
  auto refused = hook("PreToolUse", enter);
  EXPECT_EQ(refused.code, 2) << refused.out;
  EXPECT_NE(refused.out.find("Automatic plan mode is disabled while /loop"), std::string::npos)
      << refused.out;
  // The session's end clears its scheduling state.
  EXPECT_EQ(hook("SessionEnd", R"({"session_id":"s7","hook_event_name":"SessionEnd"})").code, 0);
  EXPECT_EQ(hook("PreToolUse", enter).code, 0);
}
