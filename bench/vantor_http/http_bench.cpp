// 1,000 sequential GETs to a loopback server through the blocking client, against the same
// through one bare curl easy handle: the engine hop must add little.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "../../tests/vantor_api/loopback_server.hpp"
#include "vantor_api/http.hpp"

namespace {

// Both benchmarks fetch the same short, fixed reply from one server, which is created on the first
// call and lives until the process exits. They call this before their loops, so starting it is not
// timed. Each iteration is one request, with the body collected into a string on either side.
vantor_test::LoopbackServer& server() {
  static vantor_test::LoopbackServer srv([](const vantor_test::SeenRequest&) {
    return vantor_test::Reply{200, {}, "hello", {}};
  });
  return srv;
}

void BM_BlockingClient(benchmark::State& state) {
  std::string url = server().base() + "/x";
  for (auto _ : state) {
    auto r = vantor_api::http::execute_blocking(vantor_api::http::default_get_request(url));
    if (!r) state.SkipWithError("request failed");
    auto s = r->into_string();
    benchmark::DoNotOptimize(s);
  }
  state.counters["connections"] = server().connections();
}

// Only the length of the body counts, so filler is stored instead of the data. curl treats a
// return value other than the byte count offered as a write error and fails the transfer.
size_t sink(char*, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(size * n, 'x');
  return size * n;
}

void BM_BareEasyHandle(benchmark::State& state) {
  std::string url = server().base() + "/x";
  // One handle serves the whole loop, which lets curl reuse its connection between requests.
  CURL* e = curl_easy_init();
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    // Without this the replies would pile up in one growing string.
    body.clear();
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(e);
}

}  // namespace

BENCHMARK(BM_BareEasyHandle)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockingClient)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
