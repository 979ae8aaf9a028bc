#pragma once
// Soul refreshes that the client waits for: every requested source is refreshed in turn, never
// overlapping another refresh of the same source anywhere in the daemon, and each source's outcome
// is in the reply.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::daemon::souls_http {

// Keys of the sources being refreshed right now, shared with the souls route's background
// refreshes.
struct InFlightRefreshes {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> keys;
};
InFlightRefreshes& in_flight_refreshes();

// The soul cache as the wait needs it.
struct SoulRefresher {
  std::function<std::string(const std::string& source)> cache_key;
  // The refreshed soul's path, or the refresh's error text.
  std::function<common::Result<std::filesystem::path>(const std::filesystem::path& cache_root,
                                                      const std::string& source, bool force)>
      refresh;
};

// One result object per source, in request order.
nlohmann::ordered_json refresh_sources_waiting(
    const std::filesystem::path& cache_root, const std::vector<std::string>& sources, bool force,
    const SoulRefresher& refresher, InFlightRefreshes& in_flight = in_flight_refreshes(),
    std::chrono::milliseconds wait_limit = std::chrono::seconds(20));

// The body of the thread "dorv-soul-refresh-wait": refreshes, answers 200 with
// {"status":"ok","results":[...]}, then gives the waiting slot back.
void serve_waiting_refresh(const std::function<void(unsigned, std::string)>& respond_json,
                           const std::filesystem::path& cache_root,
                           const std::vector<std::string>& sources, bool force,
                           const SoulRefresher& refresher,
                           const std::function<void()>& release_slot);

}  // namespace dorv::daemon::souls_http
