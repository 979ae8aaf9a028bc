#pragma once
// The broker's one way to GitHub: the real `gh` run as `gh api -i ENDPOINT` under a controlled
// environment (the caller's credentials, configuration and proxies, never the daemon's), waited
// for with a deadline and a size cap, its status line, headers and body parsed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dorv::gh_broker::upstream {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct UpstreamRequest {
  std::string gh;
  std::string endpoint;
  std::optional<std::string> hostname;
  Headers env;
  std::optional<std::string> if_none_match;
  std::optional<std::string> if_modified_since;
};

struct UpstreamResponse {
  std::uint16_t status = 0;
  Headers headers;
  // Shared and never changed once received: the cache, the reply and a watch hold one copy.
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
};

// Why a broker read has no response.
struct Passthrough {
  std::uint16_t status = 0;
};
struct Deferred {};
struct Failed {
  std::string text;
};
using FetchError = std::variant<Passthrough, Deferred, Failed>;
// `Passthrough(404)`, `Deferred`, `Failed("text")` with the text escaped as a string literal.
std::string fetch_error_text(const FetchError& e);

template <class T>
struct Outcome {
  std::variant<T, FetchError> value;
  bool ok() const { return value.index() == 0; }
  const T& get() const { return std::get<0>(value); }
  const FetchError& error() const { return std::get<1>(value); }
};

// The value of the first header whose name matches ignoring ASCII case.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// The output of `gh api -i`: status line, CRLF headers, blank line, body byte for byte.
std::optional<UpstreamResponse> parse_gh_api_output(std::string_view out);

// The child's whole environment: `base` (the daemon's own, minus the forwarded names in any
// case and the pager, colour and debug switches), the request's forwarded pairs, then the fixed
// no-prompt, no-colour, no-update switches.
Headers upstream_env(const Headers& base, const Headers& request_env);

inline constexpr std::uint64_t kMaxOutput = 32ull << 20;

// Fails with "start gh: ...", "gh response too large to broker", "gh api printed no response: "
// and the trimmed standard error, or "gh api: process timed out". `deadline_ms` is 30 s in the
// daemon.
Outcome<UpstreamResponse> run_gh_api(const UpstreamRequest& request,
                                     std::uint64_t deadline_ms = 30'000);

}  // namespace dorv::gh_broker::upstream
