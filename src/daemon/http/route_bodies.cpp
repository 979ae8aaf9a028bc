#include "daemon/http/route_bodies.hpp"

#include "common/ascii.hpp"
#include "strict_json/reader.hpp"

namespace dorv::daemon::http {

namespace {
using strict_json::Presence;

constexpr strict_json::Field kIngestFields[] = {
    {"parent_pid"}, {"time_ms"}, {"cmd"}, {"cwd"}, {"env", Presence::defaulted}};
constexpr strict_json::Record kIngest{"struct TelemetryIngest", kIngestFields};

constexpr strict_json::Field kPurgeFields[] = {{"id", Presence::optional},
                                               {"kind", Presence::optional}};
constexpr strict_json::Record kPurge{"struct GcPurgeRequest", kPurgeFields};

constexpr strict_json::Field kInvalidateFields[] = {{"tags", Presence::optional}};
constexpr strict_json::Record kInvalidate{"struct GhInvalidateRequest", kInvalidateFields};

constexpr strict_json::Field kReapFields[] = {{"pid"}, {"start_time", Presence::defaulted}};
constexpr strict_json::Record kReap{"struct ReapRequest", kReapFields};

template <class T, class F>
common::Result<T> read_whole(std::string_view body, const strict_json::Record& rec, F&& field) {
  T out{};
  strict_json::Reader r(body);
  auto s =
      r.read_record(rec, [&](strict_json::Reader& r, std::size_t i) { return field(r, i, out); });
  if (s) s = r.finish();
  if (!s) return common::fail(s.error().message());
  return out;
}
}  // namespace

common::Result<TelemetryIngest> read_telemetry_ingest(std::string_view body) {
  return read_whole<TelemetryIngest>(body, kIngest,
                                     [](strict_json::Reader& r, std::size_t i, TelemetryIngest& o) {
                                       switch (i) {
                                         case 0:
                                           return r.read(o.parent_pid);
                                         case 1:
                                           return r.read(o.time_ms);
                                         case 2:
                                           return r.read(o.cmd);
                                         case 3:
                                           return r.read(o.cwd);
                                         default:
                                           return r.read(o.env);
                                       }
                                     });
}

common::Result<GcPurgeRequest> read_gc_purge_request(std::string_view body) {
  if (body.empty()) return GcPurgeRequest{};
  return read_whole<GcPurgeRequest>(body, kPurge,
                                    [](strict_json::Reader& r, std::size_t i, GcPurgeRequest& o) {
                                      return i == 0 ? r.read(o.id) : r.read(o.kind);
                                    });
}

GhInvalidateRequest read_gh_invalidate_request(std::string_view body) {
  auto got = read_whole<GhInvalidateRequest>(
      body, kInvalidate,
      [](strict_json::Reader& r, std::size_t, GhInvalidateRequest& o) { return r.read(o.tags); });
  return got ? *got : GhInvalidateRequest{};
}

common::Result<ReapRequest> read_reap_request(std::string_view body) {
  return read_whole<ReapRequest>(body, kReap,
                                 [](strict_json::Reader& r, std::size_t i, ReapRequest& o) {
                                   return i == 0 ? r.read(o.pid) : r.read(o.start_time);
                                 });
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
