#pragma once
// The whole-body download of `dorv symbols install` (BUILD-IDS.txt, SHA256SUMS, the debug
// sidecar). Bounded so a stalled or endless server can neither hang the command nor fill memory.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <variant>

namespace dorv::symbols {

// The whole exchange, the longest wait for the next piece of the body, and the largest body.
inline constexpr std::chrono::seconds kFetchDeadline{300};
inline constexpr std::chrono::seconds kFetchStall{30};
inline constexpr std::size_t kFetchMaxBytes = 256u << 20;

struct FetchNotFound {};
struct FetchFailure {
  std::string text;
};
// The body, "not found" for a 404 (the release does not publish the file), or a failure text.
using FetchOutcome = std::variant<std::string, FetchNotFound, FetchFailure>;

FetchOutcome fetch_url_bytes(const std::string& url);
// The downloader the install step is given.
using Fetcher = std::function<FetchOutcome(const std::string& url)>;
Fetcher default_fetcher();

}  // namespace dorv::symbols
