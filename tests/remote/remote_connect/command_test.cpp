// `remote connect` and `connect` through the built binary against the independent loopback
// service: the link and keyword, control consent, a remote shell driven by the operator, the
// session's end by the service's word, loss with and without resume, an expired keyword, a
// tampered encrypted frame, and the proxy choice.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "ravelproc/pty.hpp"
#include "remote/remote_connect/python_service.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using dorv::remote_connect::test_service::PythonService;
using namespace std::chrono_literals;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Whether the process has a handler for SIGINT (bit 2 of SigCgt in its status).
bool catches_interrupt(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) & 0x2) != 0;
  return false;
}

// An answer that presses Ctrl+C instead of typing.
const std::string kInterrupt = "\x03";

// The binary with piped standard input; `answers` are (text to wait for on standard output,
// line to type then), so a prompt is answered only once it is shown.
class Client {
 public:
  Client() : dir_("remote-client") {}

  Outcome run(std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> answers,
              std::map<std::string, std::string> extra = {}, std::string exe = DORV_EXE) {
    const auto out = dir_.path() / "out", err = dir_.path() / "err";
    int in[2];
    if (::pipe(in) != 0) return {};
    ::signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::string> env = {{"HOME", dir_.path().string()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"SHELL", "/bin/bash"},
                                              {"DORV_REMOTE_STARTUP_WINDOW_SECS", "10"},
                                              {"DORV_REMOTE_RESUME_WINDOW_SECS", "20"}};
    for (auto& [k, v] : extra) env[k] = v;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      args.insert(args.begin(), exe);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> env_s;
      for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : env_s) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::size_t next = 0;
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      if (next < answers.size() && read(out).find(answers[next].first) != std::string::npos) {
        const std::string line = answers[next].second;
        if (line != kInterrupt) {
          (void)!::write(in[1], line.data(), line.size());
          ++next;
        } else if (catches_interrupt(pid)) {
          // Pressed once the command catches it (its handler follows the keyword block).
          ::kill(pid, SIGINT);
          ++next;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    ::close(in[1]);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read(out);
    r.err = read(err);
    return r;
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  dorv::test::TempDir dir_;

 public:
  const std::filesystem::path& dir() const { return dir_.path(); }
};

std::string origin(const PythonService& s) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + "/";
}

std::vector<nlohmann::json> events(const PythonService& s, int conn = 0) {
  std::vector<nlohmann::json> out;
  for (auto& l : s.log())
    if (l.contains("event") && (conn == 0 || l["conn"] == conn)) out.push_back(l["event"]);
  return out;
}

std::string terminal_output(const PythonService& s) {
  std::string out;
  for (auto& l : s.log())
    if (l.contains("binary")) {
      auto bytes = common::base64::decode(l["binary"].get<std::string>());
      if (bytes && !bytes->empty() && (*bytes)[0] == '\0') out += bytes->substr(1);
    }
  return out;
}

class RemoteConnectCommand : public ::testing::TestWithParam<const char*> {};

// Both transports: plaintext and the end-to-end channel, whose keys the service derives itself.
TEST_P(RemoteConnectCommand, OperatorDrivesAConsentedShellAndTheServiceEndsTheSession) {
  const bool e2e = GetParam() == std::string("e2e");
  PythonService service("session_service.py", "control", {GetParam()});
  ASSERT_GT(service.port(), 0);
  Client client;
  auto r = client.run({"remote", "connect", origin(service)},
                      {{"Allow Remote Control by your helper? [y/N]", "Y\n"}},
                      {{"ANTHROPIC_API_KEY", "sk-user-own-key"},
                       {"GH_TOKEN", "gho_user"},
                       {"DORV_REMOTE_REQUIRE_E2E", e2e ? "1" : "0"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Connecting to " + origin(service) + "connect#k=ABCDE-FGH23\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  Keyword: ABCDE-FGH23\n\nRead this keyword to the operator.\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Remote control granted to your helper."), std::string::npos);
  EXPECT_NE(r.out.find("Operator: all done"), std::string::npos);
  EXPECT_NE(r.out.find("help.tovi.dev has ended a connection to this client."), std::string::npos);

  auto ev = events(service);
  // Encryption required: the identity travels only inside the channel, first of all.
  if (e2e) {
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0]["type"], "client_info");
    EXPECT_TRUE(ev[0]["client"].contains("host"));
    ev.erase(ev.begin());
  }
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], nlohmann::json::parse(
                       R"({"type":"caps","caps":["pty","resume"],"client":"dorv/2.8.78"})"));
  bool opened = false, exited = false;
  for (auto& e : ev) {
    if (e["type"] == "control_response") {
      EXPECT_EQ(e, nlohmann::json::parse(
                       R"({"type":"control_response","request_id":"c-1","allow":true})"));
    }
    if (e["type"] == "pty_opened") {
      opened = true;
      EXPECT_EQ(e["pty_id"], "t-1");
      EXPECT_EQ(e["cmd"], "/bin/bash");
      EXPECT_TRUE(e["pid"].is_number());
    }
    if (e["type"] == "pty_exit") {
      exited = true;
      EXPECT_EQ(
          e, nlohmann::json::parse(R"({"type":"pty_exit","pty_id":"t-1","code":3,"signal":null})"));
    }
  }
  EXPECT_TRUE(opened && exited);
  const std::string shell = terminal_output(service);
  // The operator's keystrokes ran; the user's own key never reached the shell; the resize
  // reached the pseudo terminal.
  EXPECT_NE(shell.find("remote-42"), std::string::npos) << shell;
  EXPECT_EQ(shell.find("sk-user-own-key"), std::string::npos) << shell;
  EXPECT_NE(shell.find("30 100"), std::string::npos) << shell;
  // Read from the shell process itself: no provider key or token of the user, a usable PATH.
  nlohmann::json names;
  for (auto& l : service.log())
    if (l.contains("shell_environment")) names = l["shell_environment"];
  ASSERT_TRUE(names.is_array());
  for (const char* secret : {"ANTHROPIC_API_KEY", "GH_TOKEN"})
    EXPECT_EQ(std::find(names.begin(), names.end(), secret), names.end()) << secret;
  EXPECT_NE(std::find(names.begin(), names.end(), "PATH"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "TERM"), names.end());
  // The shell's output is mirrored here too.
  EXPECT_NE(r.out.find("remote-42"), std::string::npos);
  // The session request carries the identity only when encryption is not required.
  auto log = service.log();
  ASSERT_TRUE(log[0].contains("session_request"));
  EXPECT_EQ(log[0]["session_request"]["client"].contains("host"), !e2e);
  // A loopback origin in plaintext carries no warning about what could read it.
  EXPECT_EQ(r.err.find("does not offer end-to-end encryption"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteConnectCommand, ::testing::Values("plain", "e2e"));

TEST(RemoteConnectCommandTest, TheModelBridgeRelaysAMessagesRequestThroughTheSession) {
  PythonService service("session_service.py", "bridge", {"e2e"});
  Client client;
  auto r = client.run({"remote", "connect", origin(service)},
                      {{"Allow Remote Control by your helper? [y/N]", "y\n"}},
                      {{"ANTHROPIC_API_KEY", "sk-user-own-key"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  nlohmann::json request;
  for (auto& l : service.log())
    if (l.contains("proxy_request")) request = l["proxy_request"];
  EXPECT_EQ(request, nlohmann::json::parse(R"({"channel":1,"head":{"method":"POST",
      "endpoint":"messages","anthropic_version":"2023-06-01","anthropic_beta":null},
      "body":"{\"model\":1}"})"));
  // The terminal turns line ends into CR LF: compare without the CRs.
  std::string shell = terminal_output(service);
  std::erase(shell, '\r');
  EXPECT_NE(shell.find("HTTP/1.1 200 OK\nContent-Type: application/json\n"
                       "Transfer-Encoding: chunked\nCache-Control: no-store\n"
                       "Connection: close\n\n15\n{\"ok\":\"from-service\"}\n0\n"),
            std::string::npos)
      << shell;
  // The shell of an approved proxy has the proxy's credentials, never the user's own.
  EXPECT_NE(shell.find("user-key=[]"), std::string::npos) << shell;
  EXPECT_EQ(r.out.find("\x1b[?1000l"), std::string::npos) << "no mode resets into a file";
}

TEST(RemoteConnectCommandTest, DeclinedControlOpensNothing) {
  PythonService service("session_service.py", "control", {"plain"});
  Client client;
  auto r = client.run({"remote", "connect", origin(service)},
                      {{"Allow Remote Control by your helper? [y/N]", "yep\n"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Remote control declined."), std::string::npos);
  for (auto& e : events(service)) EXPECT_NE(e["type"], "pty_opened");
}

TEST(RemoteConnectCommandTest, SessionEndingStatesEndWithTheServiceMessage) {
  PythonService service("session_service.py", "ended", {"plain"});
  Client client;
  auto r = client.run({"remote", "connect", origin(service)}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("help.tovi.dev denied this connection."), std::string::npos) << r.out;
}

// Liveness on the clock: a quiet session pings every 10 s, and a service that sends nothing for
// 35 s has lost the connection, which is then resumed.
TEST(RemoteConnectCommandTest, PingsEveryTenSecondsAndASilentServiceIsLostAfter35) {
  PythonService service("session_service.py", "silent", {"plain"});
  Client client;
  const auto start = std::chrono::steady_clock::now();
  auto r = client.run({"remote", "connect", origin(service)}, {});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 35s);
  EXPECT_NE(r.out.find("lost; reconnecting"), std::string::npos) << r.out;
  std::size_t pings = 0;
  for (auto& e : events(service, 1)) pings += e["type"] == "ping";
  // At 10, 20 and 30 s; the 35 s loss may come a round after a fourth under load.
  EXPECT_GE(pings, 3u);
  EXPECT_LE(pings, 4u);
  std::size_t upgrades = 0;
  for (auto& l : service.log())
    if (l.contains("upgrade")) {
      ++upgrades;
      EXPECT_NE(l["upgrade"].get<std::string>().find("resume=1"), std::string::npos);
    }
  EXPECT_EQ(upgrades, 2u);
}

TEST(RemoteConnectCommandTest, ALossWithoutResumeIsFinal) {
  PythonService service("session_service.py", "noresume", {"plain"});
  Client client;
  auto r = client.run({"remote", "connect", origin(service)}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("remote: remote connection lost\n"), std::string::npos) << r.err;
}

TEST(RemoteConnectCommandTest, ADroppedConnectionResumesWithinTheWindow) {
  PythonService service("session_service.py", "resume", {"e2e"});
  Client client;
  auto r = client.run({"remote", "connect", origin(service)}, {});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("lost; reconnecting"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("help.tovi.dev has ended a connection to this client."), std::string::npos);
  auto first = events(service, 1);
  bool key_answer = false;
  for (auto& e : first)
    if (e["type"] == "key_supplied") {
      key_answer = true;
      EXPECT_EQ(e,
                nlohmann::json::parse(R"({"type":"key_supplied","request_id":7,"stored":false})"));
    }
  EXPECT_TRUE(key_answer);
  // The second connection: caps, then the resume event with no terminal (nothing granted).
  auto second = events(service, 2);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0]["type"], "caps");
  EXPECT_EQ(second[1], nlohmann::json::parse(R"({"type":"resume","pty":null})"));
}

TEST(RemoteConnectCommandTest, AGrantSurvivesAResumeOnlyWhenTheServiceConfirmsItsId) {
  PythonService service("session_service.py", "regrant", {"plain"});
  Client client;
  auto r = client.run({"remote", "connect", origin(service)},
                      {{"Allow Remote Control by your helper? [y/N]", "y\n"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Confirmed: the terminal is described and its output, kept or live, reaches the service.
  auto second = events(service, 2);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0]["type"], "caps");
  EXPECT_EQ(second[1], nlohmann::json::parse(
                           R"({"type":"resume","pty":{"pty_id":"t-1","cols":80,"rows":24}})"));
  bool output = false;
  for (auto& l : service.log())
    if (l.contains("binary") && l["conn"] == 2) {
      auto bytes = common::base64::decode(l["binary"].get<std::string>());
      output = output || (bytes && bytes->find("while-away-42") != std::string::npos);
    }
  EXPECT_TRUE(output);
  // Another grant id: control ends, the service is told, the terminal is not described.
  EXPECT_NE(r.out.find("Remote control ended while the connection was down."), std::string::npos)
      << r.out;
  auto third = events(service, 3);
  ASSERT_GE(third.size(), 3u);
  EXPECT_EQ(third[1], nlohmann::json::parse(R"({"type":"control_release"})"));
  EXPECT_EQ(third[2], nlohmann::json::parse(R"({"type":"resume","pty":null})"));
}

TEST(RemoteConnectCommandTest, AReconnectionTheServiceRefusesEndsWithItsStatus) {
  PythonService service("session_service.py", "expire", {"plain"});
  Client client;
  auto r = client.run({"remote", "connect", origin(service)}, {});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("This keyword expired. Run `dorv remote connect help.tovi.dev` again."),
            std::string::npos)
      << r.out;
}

TEST(RemoteConnectCommandTest, ATamperedEncryptedFrameEndsTheSessionWith4400) {
  PythonService service("session_service.py", "tamper", {"e2e"});
  Client client;
  auto r = client.run({"remote", "connect", origin(service)}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("remote: an encrypted frame from help.tovi.dev failed authentication; the "
                       "session has ended\n"),
            std::string::npos)
      << r.err;
  bool closed = false;
  for (auto& l : service.log())
    if (l.contains("close")) closed = l["close"] == 4400;
  EXPECT_TRUE(closed);
}

TEST(RemoteConnectCommandTest, TheRemoteAssistanceNameConnectsToTheLoopbackOriginItIsGiven) {
  PythonService service("session_service.py", "ended", {"plain"});
  Client client;
  const auto name = client.dir() / "dorv-remote";
  std::filesystem::create_symlink(DORV_EXE, name);
  auto r = client.run({}, {},
                      {{"DORV_CONNECT_URL", "http://127.0.0.1:" + std::to_string(service.port())}},
                      name.string());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("help.tovi.dev denied this connection."), std::string::npos) << r.out;
}

TEST(RemoteConnectCommandTest, CtrlCEndsTheSessionWith130AndANormalClose) {
  for (const char* command : {"remote", "connect"}) {
    PythonService service("session_service.py", "waiting", {"e2e"});
    Client client;
    std::vector<std::string> args = {"remote", "connect", origin(service)};
    std::vector<std::pair<std::string, std::string>> answers;
    if (command == std::string("connect")) {
      args = {"connect", origin(service)};
      answers.emplace_back("Make your selection: ", "2\n");
    }
    answers.emplace_back("Read this keyword to the operator.", kInterrupt);
    auto r = client.run(args, answers);
    EXPECT_EQ(r.code, 130) << command << r.out << r.err;
    // The service logs the close frame when it reads it, which may be after the client is gone.
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      for (auto& l : service.log())
        if (l.contains("close")) closed = l["close"] == 1000;
      if (!closed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed) << command;
  }
}

TEST(RemoteConnectCommandTest, AnOriginThatIsNotHttpsIsRefusedBeforeAnyRequest) {
  Client client;
  auto r = client.run({"remote", "connect", "http://example.com/"}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "remote: remote host must be an HTTPS origin (HTTP is allowed on loopback)\n");
}

TEST(ConnectCommandTest, ChoicesAndTheReservedModelOption) {
  Client client;
  auto model = client.run({"connect", "--model", "x", "http://127.0.0.1:1/"}, {});
  EXPECT_EQ(model.code, 2);
  EXPECT_NE(model.err.find("--model is reserved for future use"), std::string::npos);
  EXPECT_EQ(model.out, "");
  auto bad = client.run({"connect", "http://127.0.0.1:1/"}, {{"Make your selection: ", "3\n"}});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "connect: selection must be 1 or 2\n");
  EXPECT_EQ(bad.out, "1. (*) Allow Full Control\n2. ( ) Use Proxy\n\nMake your selection: ");
}

TEST(ConnectCommandTest, TheOperatorDeniesTheProxy) {
  PythonService service("session_service.py", "proxy_denied", {"plain"});
  Client client;
  auto r = client.run({"connect", origin(service)}, {{"Make your selection: ", "2\n"}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Asking the operator to approve openrouter/auto through OpenRouter."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("The operator denied this proxy request."), std::string::npos);
  auto log = service.log();
  EXPECT_EQ(log[0]["session_request"]["mode"], "proxy");
  auto ev = events(service);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], nlohmann::json::parse(
                       R"({"type":"caps","caps":["proxy","resume"],"client":"dorv/2.8.78"})"));
  EXPECT_EQ(ev[1],
            nlohmann::json::parse(R"({"type":"key_supplied","request_id":7,"stored":false})"));
}

TEST(ConnectCommandTest, FullControlRunsRemoteConnectInTheFullMode) {
  PythonService service("session_service.py", "ended", {"plain"});
  Client client;
  auto r = client.run({"connect", origin(service)}, {{"Make your selection: ", "\n"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(service.log()[0]["session_request"]["mode"], "full");
  EXPECT_NE(r.out.find("help.tovi.dev denied this connection."), std::string::npos);
}

// The binary under a real terminal of its own, in a fresh home.
struct TerminalRun {
  dorv::test::TempDir home{"remote-terminal"};
  std::unique_ptr<ravelproc::NativePtyProcess> pty;
  std::string seen;
  explicit TerminalRun(std::vector<std::string> args) {
    args.insert(args.begin(), DORV_EXE);
    auto p = ravelproc::NativePtyProcess::create(
        std::move(args), home.path().string(),
        std::vector<std::pair<std::string, std::string>>{{"HOME", home.path().string()},
                                                         {"PATH", "/usr/bin:/bin"},
                                                         {"SHELL", "/bin/bash"},
                                                         {"TERM", "xterm"}},
        24, 80);
    EXPECT_TRUE(p);
    if (!p) return;
    pty = std::move(*p);
    EXPECT_TRUE(pty->start());
  }
  ~TerminalRun() {
    if (pty) (void)pty->kill_tree();
  }
  // Reads until the text shows (from the start of the run), or gives up after a generous wait.
  bool read_until(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (pty && seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      auto chunk = pty->read_chunk(0.1);
      if (!chunk) break;
      if (*chunk) seen += **chunk;
    }
    return seen.find(text) != std::string::npos;
  }
  // The exit code, once what the run printed has been read to its end.
  int exit_code() {
    if (!pty) return -1000;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto chunk = pty->read_chunk(0.1);
      if (!chunk) break;
      if (*chunk) seen += **chunk;
    }
    auto code = pty->wait(60.0);
    return code ? *code : -1000;
  }
};

// The choice of `connect` under a real terminal: the rows are moved with "j", "k" and the arrows
// and taken with Enter or Space, a digit takes its row at once, and Ctrl+C or Ctrl+D makes no
// selection. The mode the service was asked for tells which row was taken.
TEST(ConnectCommandTest, TheSelectorUnderARealTerminal) {
  struct Case {
    std::string keys;
    std::string mode;  // empty: cancelled
  };
  const Case cases[] = {{"j\r", "proxy"}, {"\x1b[B\r", "proxy"}, {"jk ", "full"},
                        {"2", "proxy"},   {"\x03", ""},          {"\x04", ""}};
  for (const auto& c : cases) {
    PythonService service("remote_service.py", "forbidden");
    ASSERT_GT(service.port(), 0);
    TerminalRun t({"connect", "http://127.0.0.1:" + std::to_string(service.port()) + "/"});
    ASSERT_TRUE(t.read_until("Make your selection: ")) << t.seen;
    ASSERT_TRUE(t.pty->write(c.keys, false));
    EXPECT_EQ(t.exit_code(), 1) << c.keys << t.seen;
    auto log = service.log();
    if (c.mode.empty()) {
      EXPECT_NE(t.seen.find("connect: no selection was made"), std::string::npos) << t.seen;
      EXPECT_TRUE(log.empty()) << c.keys;
    } else {
      EXPECT_NE(t.seen.find("connect: could not create remote session"), std::string::npos)
          << t.seen;
      ASSERT_EQ(log.size(), 1u) << c.keys << t.seen;
      EXPECT_EQ(log[0]["body"]["mode"], c.mode) << c.keys;
    }
  }
}

// The control prompt under a real terminal: a typed "n" declines (the service then ends the
// session), "y" grants and the operator's shell runs.
TEST(RemoteConnectCommandTest, TheControlPromptUnderARealTerminal) {
  for (const bool allow : {false, true}) {
    PythonService service("session_service.py", "control", {"plain"});
    ASSERT_GT(service.port(), 0);
    TerminalRun t({"remote", "connect", origin(service)});
    ASSERT_TRUE(t.read_until("Allow Remote Control by your helper? [y/N]")) << t.seen;
    ASSERT_TRUE(t.pty->write(allow ? "y\r" : "n\r", false));
    EXPECT_EQ(t.exit_code(), 0) << t.seen;
    EXPECT_NE(t.seen.find("help.tovi.dev has ended a connection to this client."),
              std::string::npos)
        << t.seen;
    std::optional<bool> answered;
    for (auto& e : events(service))
      if (e["type"] == "control_response") answered = e["allow"].get<bool>();
    EXPECT_EQ(answered, std::optional<bool>(allow)) << t.seen;
    EXPECT_EQ(t.seen.find("Remote control granted to your helper.") != std::string::npos, allow)
        << t.seen;
  }
}

}  // namespace
