#pragma once
// The small JSON bodies the dashboard-side POST routes take: a telemetry report, a GC purge, a
// GitHub-broker cache invalidation and a process-subtree reap. Each reader takes one JSON object,
// skips unknown keys and refuses a repeated one; its error text is the parser's message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "tools/tool_run/telemetry.hpp"

namespace dorv::daemon::http {

using tool_run::TelemetryIngest;

struct GcPurgeRequest {
  std::optional<std::int64_t> id;
  std::optional<std::string> kind;
  friend bool operator==(const GcPurgeRequest&, const GcPurgeRequest&) = default;
};

struct GhInvalidateRequest {
  std::optional<std::vector<std::string>> tags;
};

struct ReapRequest {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // 0 when absent
};

common::Result<TelemetryIngest> read_telemetry_ingest(std::string_view body);
// An empty body is the request with both members null.
common::Result<GcPurgeRequest> read_gc_purge_request(std::string_view body);
// Never fails: a body that does not parse is the empty request (the broker then drops its whole
// cache).
GhInvalidateRequest read_gh_invalidate_request(std::string_view body);
common::Result<ReapRequest> read_reap_request(std::string_view body);
// The tags to drop when the request names 1 to 16 well-formed ones (1 to 200 bytes of letters,
// digits and `#*-./:_`); nothing otherwise, which means the whole cache.
std::optional<std::vector<std::string>> invalidation_tags(const GhInvalidateRequest& request);

}  // namespace dorv::daemon::http
