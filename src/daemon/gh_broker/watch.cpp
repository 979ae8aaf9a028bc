// The watch route: hold the request until the body of one of up to 16 endpoints differs from
// what the caller has seen, re-reading each endpoint at the broker's own cadence.
#include <algorithm>
#include <limits>

#include "common/sha256.hpp"
#include "daemon/gh_broker/classify.hpp"
#include "daemon/gh_broker/service.hpp"

namespace dorv::gh_broker::service {

namespace {

constexpr std::uint64_t kMaxWaitMs = 55'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

std::string digest16(std::string_view body) {
  return common::sha256::to_hex(common::sha256::digest(body)).substr(0, 32);
}

}  // namespace

wire::WatchReply run_watch(BrokerService& svc, const wire::WatchRequest& req) {
  const std::size_t n = req.endpoints.size();
  const std::uint64_t deadline = sat_add(svc.now(), std::min(req.wait_ms, kMaxWaitMs));
  std::vector<std::optional<std::string>> digests(n);
  std::vector<std::uint64_t> next_poll(n, 0);
  bool deferred = false;
  std::uint64_t deferred_until = 0;
  auto reply = [&](std::vector<std::uint64_t> changed) {
    wire::WatchReply r;
    r.digests = digests;
    r.changed = std::move(changed);
    if (deferred) r.deferred_until_s = deferred_until;
    return r;
  };
  for (;;) {
    for (std::size_t i = 0; i < n; ++i) {
      if (svc.now() < next_poll[i]) continue;
      BrokerRead read{req.hostname, req.session_id, req.gh, req.endpoints[i],
                      req.env,      false,          false,  true};
      FetchResult r = fetch_and_record(svc, read);
      if (r.stale) {
        deferred = true;
        deferred_until = r.stale->reset_s;
      }
      const std::uint64_t t = sat_add(svc.now(), freshness_window_ms(req.endpoints[i]));
      if (auto* resp = std::get_if<Response>(&r.answer)) {
        digests[i] = digest16(*resp->body);
      } else if (auto* p = std::get_if<upstream::Passthrough>(&std::get<FetchError>(r.answer))) {
        digests[i] = "status:" + std::to_string(p->status);
        next_poll[i] = t;
      } else {
        digests[i].reset();
        next_poll[i] = t;
      }
    }
    std::vector<std::uint64_t> changed;
    for (std::size_t i = 0; i < n; ++i)
      if (req.seen.size() < n || (digests[i] && (!req.seen[i] || *req.seen[i] != *digests[i])))
        changed.push_back(i);
    std::uint64_t now = svc.now();
    if (now >= deadline || !changed.empty()) return reply(std::move(changed));
    std::uint64_t wake = sat_add(now, 1000);
    if (deferred)
      wake = std::max(wake, deferred_until > kU64Max / 1000 ? kU64Max : deferred_until * 1000);
    const std::uint64_t until = std::min(wake, deadline);
    svc.sleeper(until > now ? until - now : 0);
    now = svc.now();
    if (now >= deadline) return reply({});
    deferred = false;
  }
}

RouteReply handle_watch(BrokerService& svc, std::string_view body,
                        const std::optional<std::filesystem::path>& daemon_exe,
                        const std::optional<std::string>& user_profile) {
  auto req = wire::read_watch_request(body);
  if (!req) return {400, error_body("invalid request: " + req.error().message())};
  if (req->endpoints.empty() || req->endpoints.size() > 16)
    return {400, error_body("watch 1 to 16 endpoints")};
  if (auto no = classify::classify_read(req->gh, req->env, req->hostname, req->endpoints,
                                        daemon_exe, user_profile))
    return {400, error_body(*no)};
  if (auto no = svc.check_pinned(req->gh)) return {400, error_body(*no)};
  return {200, wire::write_watch_reply(run_watch(svc, *req))};
}

}  // namespace dorv::gh_broker::service
