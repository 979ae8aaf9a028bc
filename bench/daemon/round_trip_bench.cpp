// Round trips of a small request (`metrics`) over the daemon's line port, as a JSON line and as a
// DORV-FRAME/1 line, at 1 and 16 concurrent clients, beside a bare loopback echo server measured
// in the same run: the ratio of the two is the daemon's added cost per request.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "daemon/daemon_client/client.hpp"
#include "daemon/server/daemon.hpp"
#include "daemon/state_files/daemon_info.hpp"

namespace fs = std::filesystem;
namespace client = dorv::daemon::client;

namespace {

// Measures connecting, writing one request line and reading one reply line against either of two
// servers in this process. The first round_trip() call builds the shared fixture, which starts the
// daemon, polls for its port, starts the echo server and encodes the request in both formats.
// After that the ports and lines are only read, so 16 benchmark threads can share them without a
// lock.
struct Fixture {
  fs::path state;
  std::uint16_t daemon_port = 0;
  std::uint16_t echo_port = 0;
  std::string json_line, frame_line;

  Fixture() {
    char tmpl[] = "/tmp/dorv-bench-daemon-XXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl has to be a writable array.
    state = ::mkdtemp(tmpl);
    ::setenv("DORV_DAEMON_TEST_MODE", "1", 1);
    ::setenv("DORV_DAEMON_TEST_IDLE_TIMEOUT_SECS", "600", 1);
    ::setenv("DORV_DAEMON_TEST_MAX_LIFETIME_SECS", "600", 1);
    ::setenv("RAVELPROC_DISABLE", "1", 1);
    // The environment is set before this thread starts, as setenv must not run beside another
    // thread's getenv. The path is copied in because the detached thread can outlive the fixture.
    std::thread([s = state] {
      static std::atomic<bool> interrupt{false};
      dorv::daemon::server::run_daemon(s, interrupt);
    }).detach();
    // Waits at most about 500 * 10 ms = 5 s. If no port turns up, daemon_port stays 0 and the
    // daemon benchmarks report a failed connection.
    for (int i = 0; i < 500 && !daemon_port; ++i) {
      if (auto info = dorv::daemon::state_files::read_daemon_info_file(state / "daemon.json"))
        daemon_port = info->port;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    start_echo();
    json_line = *client::encode_request_line(dorv::daemon::wire::request::Metrics{},
                                             client::WireFormat::Json);
    frame_line = *client::encode_request_line(dorv::daemon::wire::request::Metrics{},
                                              client::WireFormat::Frames);
  }

  // A bare server with the same shape: accept, read one line, write one line, close.
  void start_echo() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 512);
    // The bind was to port 0, so the port the system chose has to be read back, and it comes in
    // network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    echo_port = ntohs(a.sin_port);
    std::thread([fd] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        // One thread per connection, so concurrent clients do not queue behind each other's reads.
        std::thread([c] {
          auto line = client::read_line(c, {});
          if (line) (void)client::write_all(c, *line);
          ::close(c);
        }).detach();
      }
    }).detach();
  }
};

Fixture& fixture() {
  // When 16 threads arrive together, one builds the fixture and the others wait for it.
  static Fixture f;
  return f;
}

void round_trip(benchmark::State& state, bool daemon, bool frames) {
  auto& f = fixture();
  const std::string& line = frames ? f.frame_line : f.json_line;
  const std::uint16_t port = daemon ? f.daemon_port : f.echo_port;
  for (auto _ : state) {
    // Each iteration opens its own connection, so the cost of connecting is in both the echo and
    // the daemon figures.
    auto s = client::connect_loopback(port, std::nullopt);
    if (!s || !client::write_all(*s, line)) {
      state.SkipWithError("connect or write failed");
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
    auto reply = client::read_line(s->native_handle(), {});
    if (!reply || reply->empty()) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DaemonJson(benchmark::State& s) {
  round_trip(s, true, false);
}
void BM_DaemonFrame(benchmark::State& s) {
  round_trip(s, true, true);
}
void BM_EchoJsonLine(benchmark::State& s) {
  round_trip(s, false, false);
}
void BM_EchoFrameLine(benchmark::State& s) {
  round_trip(s, false, true);
}

}  // namespace

BENCHMARK(BM_EchoJsonLine)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_DaemonJson)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_EchoFrameLine)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_DaemonFrame)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_MAIN();
