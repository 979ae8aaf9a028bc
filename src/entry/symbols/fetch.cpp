/*
 * Downloads a URL into memory with a blocking GET and sorts the result into body, 404 or failure
 * text. A read error partway discards the bytes already received.
 */
#include "entry/symbols/fetch.hpp"

#include <fmt/core.h>

#include "vantor_api/http.hpp"

namespace dorv::symbols {

FetchOutcome fetch_url_bytes(const std::string& url) {
  auto request = vantor_api::http::default_get_request(url);
  request.total_timeout = kFetchDeadline;
  request.read_timeout = kFetchStall;
  auto r = vantor_api::http::execute_blocking(request);
  if (!r) {
    if (const auto* s = r.error().status_error(); s && s->status == 404) return FetchNotFound{};
    return FetchFailure{r.error().message()};
  }
  std::string body;
  char buf[65536];
  for (;;) {
    auto n = r->body().read(std::span<char>(buf, sizeof buf));
    if (!n) return FetchFailure{n.error().message()};
    if (*n == 0) return body;
    // Tested before the append, so the string never grows past the limit; a body of exactly 256
    // MiB still passes.
    if (body.size() + *n > kFetchMaxBytes)
      return FetchFailure{fmt::format("{}: body is larger than {} bytes", url, kFetchMaxBytes)};
    body.append(buf, *n);
  }
}

Fetcher default_fetcher() {
  return [](const std::string& url) { return fetch_url_bytes(url); };
}

}  // namespace dorv::symbols
