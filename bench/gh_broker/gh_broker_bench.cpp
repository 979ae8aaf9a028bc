// The GitHub broker: a cached `gh api` read through the shim and the broker against the same
// real `gh` run straight at an upstream that answers at once, and reads per second at 16
// concurrent readers of one endpoint (single flight: upstream runs counted).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/http_server/server.hpp"
#include "daemon/dashboard_routes/routes.hpp"
#include "daemon/gh_broker/http_broker.hpp"
#include "daemon/gh_broker/service.hpp"
#include "daemon/http/router.hpp"
#include "entry/main/run_capture.hpp"

namespace fs = std::filesystem;
namespace svc = dorv::gh_broker::service;
namespace up = dorv::gh_broker::upstream;

namespace {

const char* kGh = "/usr/bin/gh";
const std::string kBody =
    "[{\"id\":11,\"created_at\":\"2024-03-01T10:00:00Z\",\"updated_at\":\"2024-03-01T10:00:00Z\"}]";

// Two loopback servers share this rig. The daemon routes requests through the router to the broker
// service, whose upstream is the lambda below; the plain upstream server answers gh directly with
// the same body. Members are destroyed in reverse order, so both servers go before the router and
// service that the daemon's handler reaches.
struct World {
  fs::path root;
  std::shared_ptr<svc::BrokerService> service;
  std::unique_ptr<dorv::daemon::http::Router> router;
  std::unique_ptr<dorv::http_server::Server> daemon, upstream;
  std::atomic<int> upstream_runs{0};
  World() {
    root = fs::temp_directory_path() / ("gh41-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "state");
    fs::create_directories(root / "shims");
    fs::create_symlink(DORV_EXE, root / "shims" / "gh");
    // The lambda stands where a real upstream run would be, so counting its calls shows how many
    // reads the broker did not answer by itself or share. Its clock has whole-second steps:
    // 1,700,000,000 s becomes 1,700,000,000,000 ms.
    service = std::make_shared<svc::BrokerService>(
        root / "state" / "gh-broker.redb",
        [this](const up::UpstreamRequest&) {
          ++upstream_runs;
          up::UpstreamResponse r;
          r.status = 200;
          r.headers = {{"Content-Type", "application/json"}};
          r.body = std::make_shared<const std::string>(kBody);
          return up::Outcome<up::UpstreamResponse>{r};
        },
        [] { return static_cast<std::uint64_t>(::time(nullptr)) * 1000; });
    service->pin_gh(kGh);
    // The router needs the daemon's port, which is known only after binding. The handler therefore
    // captures this and looks up router per request, and start() must stay after the routes are
    // registered, or a request could meet a null router.
    auto d = dorv::http_server::Server::bind_loopback(
        0, {}, [this](dorv::http_server::Request req) { router->handle(std::move(req)); });
    daemon = std::move(*d);
    dorv::daemon::http::RouterContext rc;
    rc.port = daemon->port();
    rc.dashboard_token = "bench";
    router = std::make_unique<dorv::daemon::http::Router>(std::move(rc));
    auto ctx = std::make_shared<dorv::daemon::dashboard_routes::Context>();
    ctx->broker = dorv::gh_broker::http_broker::make_http_broker(service);
    dorv::daemon::dashboard_routes::register_routes(*router, ctx);
    (void)daemon->start("bench-daemon");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any shim process can look for the port and token in it.
    std::ofstream(root / "state" / "daemon.json")
        << "{\"dashboard_port\":" << daemon->port() << ",\"dashboard_token\":\"bench\"}";
    auto u = dorv::http_server::Server::bind_loopback(0, {}, [](dorv::http_server::Request req) {
      std::move(req).respond({200, {{"Content-Type", "application/json"}}, kBody});
    });
    upstream = std::move(*u);
    (void)upstream->start("bench-upstream");
  }
  ~World() {
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::pair<std::string, std::string>> env(bool shim) const {
    std::vector<std::pair<std::string, std::string>> e = {{"PATH", "/usr/bin:/bin"},
                                                          {"HOME", root.string()},
                                                          {"GH_TOKEN", "bench"},
                                                          {"GH_NO_UPDATE_NOTIFIER", "1"}};
    if (shim)
      e.insert(e.end(), {{"DORV_SHIM_ABI", "1"},
                         {"DORV_GH_SHIM_TARGET", kGh},
                         {"DORV_GH_READ_BROKER", "1"},
                         {"DORV_DAEMON_STATE_DIR", (root / "state").string()}});
    return e;
  }
};

// Built on first use; the static's initialisation is thread-safe, so the sixteen reader threads
// get one World.
World& world() {
  static World w;
  return w;
}

// Each iteration launches a whole process and waits for it, so process start-up is part of the
// time on both sides of the comparison.
void run(benchmark::State& state, const std::vector<std::string>& argv, bool shim) {
  dorv::main::CaptureOptions o;
  o.env = world().env(shim);
  for (auto _ : state) {
    auto r = dorv::main::run_command_capturing_output(argv, std::nullopt, o);
    if (!r || r->code != 0) state.SkipWithError("gh failed");
  }
}

void BM_CachedReadThroughShimAndBroker(benchmark::State& state) {
  // Checked before world() is touched, so without gh no servers or directories are created here.
  if (!fs::exists(kGh)) return state.SkipWithError("Debian's gh is not installed");
  run(state, {(world().root / "shims" / "gh").string(), "api", "repos/o/r/issues/5/comments"},
      true);
  // The total since World was built, including the library's trial runs, not a count per
  // iteration.
  state.counters["upstream_runs"] = world().upstream_runs.load();
}
BENCHMARK(BM_CachedReadThroughShimAndBroker)->Unit(benchmark::kMillisecond);

void BM_GhStraightAtAnUpstreamAnsweringAtOnce(benchmark::State& state) {
  if (!fs::exists(kGh)) return state.SkipWithError("Debian's gh is not installed");
  run(state,
      {kGh, "api",
       "http://127.0.0.1:" + std::to_string(world().upstream->port()) + "/repos/o/r/issues/5"},
      false);
}
BENCHMARK(BM_GhStraightAtAnUpstreamAnsweringAtOnce)->Unit(benchmark::kMillisecond);

// Sixteen readers of one endpoint asking for a refetch each time: concurrent ones share a run.
void BM_SixteenReadersOfOneEndpoint(benchmark::State& state) {
  auto& w = world();
  // Read before the loop, where the library holds all threads until everyone is ready, so no fetch
  // of this run has been counted yet.
  const int before = w.upstream_runs.load();
  svc::BrokerRead read;
  read.gh = kGh;
  read.endpoint = "repos/o/r/pulls/1";
  read.fresh = true;
  for (auto _ : state) benchmark::DoNotOptimize(svc::fetch(*w.service, read));
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over threads, so one thread reports: with 40 runs, sixteen reports would
  // show 640.
  if (state.thread_index() == 0)
    state.counters["upstream_runs"] = benchmark::Counter(w.upstream_runs.load() - before);
}
BENCHMARK(BM_SixteenReadersOfOneEndpoint)->Threads(16)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
