// The upstream TLS settings against a real TLS server on loopback (openssl s_server with a
// certificate made for the test): the built-in roots are the only ones trusted, and nothing older
// than TLS 1.2 is spoken.
#include "gateway/serve_transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "vantor_api/async_engine.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp below, so that the
// openssl child inherits the test's environment.
extern char** environ;

namespace dorv::serve_transport {
namespace {

namespace http = vantor_api::http;

// The port field stays zero, which asks the kernel to pick an unused port, and getsockname then
// reads back the choice. The socket is closed again so that the server can bind the number.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Both an input and an output of getsockname: it must hold the buffer's size before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Probes with a bare TCP connect that is closed at once. It shows that the server is listening and
// says nothing about TLS.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Without keep it waits for the program and returns its exit code, or -1 if it could not be
// started or died by a signal. With keep it returns 0 as soon as the child is started, and the
// caller then has to stop and reap that pid.
int run(std::vector<std::string> argv, pid_t* keep = nullptr) {
  std::vector<char*> args;
  // The pointers refer to the strings of the by-value argv, which lives until this function
  // returns, past the spawn that reads them.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Reports failure through its return value, not errno, and looks the program up on PATH.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  if (keep) {
    *keep = pid;
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A TLS server for "localhost" whose certificate no public root signed.
struct TlsServer {
  test::TempDir dir{"dorv-tls"};
  std::uint16_t port = free_port();
  // Zero means that no child was started, and the destructor then signals nothing.
  pid_t pid = 0;
  std::string cert_pem;

  // The protocol strings are appended to the server's command line, so an empty list leaves
  // openssl's own version range in force.
  explicit TlsServer(std::vector<std::string> protocol) {
    const auto key = (dir.path() / "key.pem").string();
    const auto cert = (dir.path() / "cert.pem").string();
    // The certificate signs itself, so it can serve as its own root. "-nodes" leaves the key
    // unencrypted, since nobody could type a passphrase, and the subjectAltName is the entry a
    // client matches the host name against.
    EXPECT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                   "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                   "subjectAltName=DNS:localhost"}),
              0);
    cert_pem = test::slurp(cert);
    // "-www" makes s_server answer a GET with a status page, which is where the expected 200 comes
    // from.
    std::vector<std::string> argv{
        "openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
        "-cert",   cert,       "-key",   key};
    argv.insert(argv.end(), protocol.begin(), protocol.end());
    EXPECT_EQ(run(argv, &pid), 0);
    // The spawn returns before openssl has bound its port, so a request sent without this wait
    // could be refused for the wrong reason.
    EXPECT_TRUE(test::eventually([&] { return accepts(port); }));
  }
  // The child is reaped here, before the members are destroyed, so the directory holding the key
  // and certificate outlives the server.
  ~TlsServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string url() const { return "https://localhost:" + std::to_string(port) + "/"; }
};

// Performs one GET and returns its status. A failure to build the client and a failed request both
// come back as the same error type. The limits are set on a private copy of the config, so a
// stalled handshake ends the call within ten seconds.
common::Result<std::uint16_t, common::IoError> get(http::HttpTransportConfig config,
                                                   const std::string& url) {
  config.total_timeout = std::chrono::seconds(10);
  config.connect_timeout = std::chrono::seconds(5);
  config.read_timeout = std::chrono::seconds(5);
  auto client = http::TransportClient::create(vantor_api::async_engine::shared_engine(), config);
  if (!client) return std::unexpected(client.error());
  http::TransportRequest req;
  req.url = url;
  auto res = client->send(std::move(req));
  if (!res) return std::unexpected(res.error());
  return res->status();
}

TEST(UpstreamTls, BuiltInRootsAreThePackagedPublicRoots) {
  const auto& s = upstream_tls_config();
  // Equal addresses show that repeated calls return one shared object instead of building the
  // roots again.
  EXPECT_EQ(&s, &upstream_tls_config());
  std::size_t packaged = 0;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
    packaged += e.path().extension() == ".crt";
  }
  // Guards the equality below: a count of zero on both sides would otherwise pass.
  EXPECT_GT(s.root_count, 100u);
  EXPECT_EQ(s.root_count, packaged);
  EXPECT_EQ(s.roots_pem, webpki_root_store());
  const auto c = upstream_transport_config();
  // Equal data pointers mean that the config refers to the shared root text without copying it, so
  // text assigned to root_pem has to outlive the config.
  EXPECT_EQ(c.root_pem.data(), s.roots_pem.data());
  EXPECT_EQ(c.max_redirects, 0);
}

TEST(UpstreamTls, OnlyTheGivenRootsAndModernVersions) {
  TlsServer modern({});
  // Trusted when its own certificate is the root set.
  auto own = upstream_transport_config();
  // The positive control: the same server answers once its certificate is the root set, so the
  // later refusal comes from the roots and not from a broken server.
  own.root_pem = modern.cert_pem;
  auto ok = get(own, modern.url());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, 200);
  // Refused with the built-in roots, even though the trust file names that certificate: the
  // roots a machine adds are never consulted for upstream calls.
  test::TempDir d;
  const auto trust = (d.path() / "trust.pem").string();
  {
    // The inner scope closes the file, and so flushes it, before its path is handed to the
    // transport.
    std::ofstream out(trust);
    out << modern.cert_pem;
  }
  http::set_trust_anchor_file(trust);
  auto refused = get(upstream_transport_config(), modern.url());
  // Cleared before the result is checked, so the setting does not carry over into later requests
  // or tests.
  http::set_trust_anchor_file(std::nullopt);
  EXPECT_FALSE(refused);

  // A server that speaks only TLS 1.1 cannot be reached, even with its certificate trusted.
  TlsServer old({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  auto legacy = upstream_transport_config();
  // With the certificate trusted, the protocol version remains as the ground for refusal.
  legacy.root_pem = old.cert_pem;
  EXPECT_FALSE(get(legacy, old.url()));
}

}  // namespace
}  // namespace dorv::serve_transport
