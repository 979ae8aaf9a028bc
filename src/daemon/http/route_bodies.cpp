#include "daemon/http/route_bodies.hpp"

#include "common/ascii.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::http {

namespace {
using strict_json::defaulted;
using strict_json::optional;

constexpr auto ingest_fields = [](auto& v, auto& o) {
  v("parent_pid", o.parent_pid);
  v("time_ms", o.time_ms);
  v("cmd", o.cmd);
  v("cwd", o.cwd);
  v("env", o.env, defaulted);
};
constexpr auto purge_fields = [](auto& v, auto& o) {
  v("id", o.id, optional);
  v("kind", o.kind, optional);
};
constexpr auto invalidate_fields = [](auto& v, auto& o) { v("tags", o.tags, optional); };
constexpr auto reap_fields = [](auto& v, auto& o) {
  v("pid", o.pid);
  v("start_time", o.start_time, defaulted);
};
constexpr strict_json::Fields kIngest{"struct TelemetryIngest", ingest_fields};
constexpr strict_json::Fields kPurge{"struct GcPurgeRequest", purge_fields};
constexpr strict_json::Fields kInvalidate{"struct GhInvalidateRequest", invalidate_fields};
constexpr strict_json::Fields kReap{"struct ReapRequest", reap_fields};

// The body is one record and nothing after it.
template <class T, class F>
common::Result<T> read_whole(std::string_view body, const F& fields) {
  T out{};
  strict_json::Reader r(body);
  auto s = fields.read(r, out);
  if (s) s = r.finish();
  if (!s) return common::fail(s.error().message());
  return out;
}
}  // namespace

common::Result<TelemetryIngest> read_telemetry_ingest(std::string_view body) {
  return read_whole<TelemetryIngest>(body, kIngest);
}

common::Result<GcPurgeRequest> read_gc_purge_request(std::string_view body) {
  if (body.empty()) return GcPurgeRequest{};
  return read_whole<GcPurgeRequest>(body, kPurge);
}

GhInvalidateRequest read_gh_invalidate_request(std::string_view body) {
  auto got = read_whole<GhInvalidateRequest>(body, kInvalidate);
  return got ? *got : GhInvalidateRequest{};
}

common::Result<ReapRequest> read_reap_request(std::string_view body) {
  return read_whole<ReapRequest>(body, kReap);
}

std::optional<std::vector<std::string>> invalidation_tags(const GhInvalidateRequest& request) {
  if (!request.tags || request.tags->empty() || request.tags->size() > 16) return std::nullopt;
  for (const auto& tag : *request.tags) {
    if (tag.empty() || tag.size() > 200) return std::nullopt;
    for (char c : tag)
      if (!common::ascii::is_alnum(c) &&
          std::string_view("#*-./:_").find(c) == std::string_view::npos)
        return std::nullopt;
  }
  return request.tags;
}

}  // namespace dorv::daemon::http
