#include "daemon/souls_http/refresh_wait.hpp"

#include <nlohmann/json.hpp>

namespace dorv::daemon::souls_http {

using Json = nlohmann::ordered_json;

InFlightRefreshes& in_flight_refreshes() {
  static InFlightRefreshes set;
  return set;
}

Json refresh_sources_waiting(const std::filesystem::path& cache_root,
                             const std::vector<std::string>& sources, bool force,
                             const SoulRefresher& refresher, InFlightRefreshes& in_flight,
                             std::chrono::milliseconds wait_limit) {
  Json results = Json::array();
  for (const auto& source : sources) {
    const std::string key = refresher.cache_key(source);
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    {
      std::unique_lock lock(in_flight.mu);
      bool timed_out = false;
      while (in_flight.keys.contains(key)) {
        if (in_flight.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
            in_flight.keys.contains(key)) {
          timed_out = true;
          break;
        }
      }
      if (timed_out) {
        results.push_back(
            {{"key", key}, {"ok", false}, {"error", "timed out waiting for in-flight refresh"}});
        continue;
      }
      in_flight.keys.insert(key);
    }
    auto got = refresher.refresh(cache_root, source, force);
    {
      std::lock_guard lock(in_flight.mu);
      in_flight.keys.erase(key);
    }
    in_flight.cv.notify_all();
    if (got)
      results.push_back({{"key", key}, {"ok", true}, {"soul_path", got->string()}});
    else
      results.push_back({{"key", key}, {"ok", false}, {"error", got.error().message()}});
  }
  return results;
}

void serve_waiting_refresh(const std::function<void(unsigned, std::string)>& respond_json,
                           const std::filesystem::path& cache_root,
                           const std::vector<std::string>& sources, bool force,
                           const SoulRefresher& refresher,
                           const std::function<void()>& release_slot) {
  Json body{{"status", "ok"},
            {"results", refresh_sources_waiting(cache_root, sources, force, refresher)}};
  respond_json(200, body.dump());
  if (release_slot) release_slot();
}

}  // namespace dorv::daemon::souls_http
