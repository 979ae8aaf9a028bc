#pragma once
// The broker service of the daemon: the database handle (opened on first use), the replaceable
// upstream, clock, reserve provider and sleeper, the rate-limit state per GitHub account with the
// floor that defers reads when little quota is left, and the single-flight table through which
// concurrent reads of one key share one upstream fetch. `fetch` answers one read from storage, by
// a conditional refresh, or by walking a collection page by page; the route handlers turn reads,
// watches, invalidations and the ledger into HTTP statuses and JSON bodies.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/gh_broker/collection.hpp"
#include "daemon/gh_broker/store.hpp"
#include "daemon/gh_broker/upstream.hpp"
#include "daemon/gh_broker/wire.hpp"

namespace dorv::gh_broker::service {

using upstream::FetchError;
using upstream::Headers;
using upstream::UpstreamRequest;
using upstream::UpstreamResponse;

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
};
using Answer = std::variant<Response, FetchError>;

struct StaleMark {
  std::uint64_t fetched_at_ms = 0, remaining = 0, limit = 0, reset_s = 0;
};

enum class Outcome { cache = 0, not_modified, incremental, full, passthrough, deferred, error };
std::string_view outcome_text(Outcome o);
Outcome outcome_of(const FetchError& e);

struct FetchResult {
  std::optional<std::uint64_t> rate_remaining;
  std::optional<StaleMark> stale;
  Answer answer;
  std::optional<std::uint32_t> changed, removed;
  std::uint32_t upstream_requests = 0;
  Outcome outcome = Outcome::cache;
};

struct BrokerRead {
  std::optional<std::string> hostname;
  std::optional<std::string> session_id;
  std::string gh;
  std::string endpoint;
  Headers env;
  bool fresh = false;
  bool interactive = false;
  bool from_watch = false;
};

struct RateLimitState {
  std::uint64_t limit = 0, remaining = 0, reset = 0;
};

using Upstream = std::function<upstream::Outcome<UpstreamResponse>(const UpstreamRequest&)>;
using ClockMs = std::function<std::uint64_t()>;
using ReserveProvider = std::function<std::uint64_t()>;
using Sleeper = std::function<void(std::uint64_t ms)>;

struct FetchSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> result;
};

inline constexpr std::uint64_t kDefaultReservePct = 10;
inline constexpr std::size_t kMaxObjectBody = 2'097'152;
// Accounts remembered at most; past it the entry whose window ended first is forgotten.
inline constexpr std::size_t kRateTableCap = 1024;
// A follower waits no longer than the shim waits for its read.
inline constexpr std::uint64_t kFollowerWaitMs = 45'000;

std::string cache_key(const BrokerRead& read, std::string_view label);
std::string object_label(const BrokerRead& read);
std::uint64_t freshness_window_ms(std::string_view endpoint);
std::optional<RateLimitState> parse_rate_limit(const Headers& headers);
std::string error_body(std::string_view message);

class BrokerService {
 public:
  BrokerService(std::filesystem::path db_path, Upstream upstream, ClockMs clock);

  ReserveProvider reserve = [] { return kDefaultReservePct; };
  Sleeper sleeper;  // a plain thread sleep unless replaced
  std::uint64_t follower_wait_ms = kFollowerWaitMs;

  // The one `gh` this daemon runs: a read naming any other path is refused, and a file that is
  // no longer the one pinned (another file at the path) is not run.
  void pin_gh(const std::filesystem::path& gh);
  std::optional<std::filesystem::path> pinned_gh() const;
  // None when the request's `gh` is the pinned one.
  std::optional<std::string> check_pinned(std::string_view gh) const;

  std::uint64_t now() const { return clock_(); }
  common::Result<std::shared_ptr<store::BrokerStore>, FetchError> store_handle();
  upstream::Outcome<UpstreamResponse> upstream_call(const BrokerRead& read,
                                                    const UpstreamRequest& request);
  void record_rate_limit(const std::string& account, const Headers& headers);
  std::optional<RateLimitState> check_rate_floor(const BrokerRead& read);
  std::pair<std::shared_ptr<FetchSlot>, bool> join_fetch(const std::string& key);
  Answer wait_fetch(FetchSlot& slot);
  static void publish_fetch(FetchSlot& slot, Answer result);
  void finish_fetch(const std::string& key, const std::shared_ptr<FetchSlot>& slot);
  void clear_in_flight();

  std::size_t rate_table_size() const;
  std::size_t in_flight_size() const;

 private:
  std::filesystem::path db_path_;
  Upstream upstream_;
  ClockMs clock_;
  std::mutex open_mu_;
  std::shared_ptr<store::BrokerStore> store_;
  mutable std::mutex flight_mu_;
  std::map<std::string, std::shared_ptr<FetchSlot>> in_flight_;
  mutable std::mutex rate_mu_;
  std::map<std::string, RateLimitState> rates_;
  struct Pin {
    std::filesystem::path path;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;
  };
  mutable std::mutex pin_mu_;
  std::optional<Pin> pin_;
};

// The daemon's service: `<state>/gh-broker.redb`, the real `gh` run through the pin, the
// daemon's clock and the reserve provider of the broker client.
std::shared_ptr<BrokerService> open_broker_service(const std::filesystem::path& state_dir);

FetchResult fetch(BrokerService& service, const BrokerRead& read);
FetchResult fetch_and_record(BrokerService& service, const BrokerRead& read);

struct RouteReply {
  unsigned status = 200;
  std::string body;
};
RouteReply handle_read(BrokerService& service, std::string_view body,
                       const std::optional<std::filesystem::path>& daemon_exe,
                       const std::optional<std::string>& user_profile);
RouteReply handle_watch(BrokerService& service, std::string_view body,
                        const std::optional<std::filesystem::path>& daemon_exe,
                        const std::optional<std::string>& user_profile);
wire::WatchReply run_watch(BrokerService& service, const wire::WatchRequest& request);
RouteReply ledger_route(BrokerService& service);
RouteReply invalidate_route(BrokerService& service, std::string_view body);

}  // namespace dorv::gh_broker::service
