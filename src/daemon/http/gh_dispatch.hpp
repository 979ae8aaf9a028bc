#pragma once
// GitHub-broker reads and watches run on threads of their own, so a slow upstream call or a
// long-polling watch never holds up the dashboard port; at most 32 watches run at once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::daemon::http {

// What a broker operation answers: a status and a JSON body.
struct BrokerReply {
  unsigned status = 200;
  std::string body;
};

// The caching broker of GitHub reads, as the HTTP routes use it.
class GhBroker {
 public:
  virtual ~GhBroker() = default;
  virtual BrokerReply read(std::string_view body, const std::optional<std::filesystem::path>& exe,
                           const std::optional<std::string>& user_profile) = 0;
  virtual BrokerReply watch(std::string_view body, const std::optional<std::filesystem::path>& exe,
                            const std::optional<std::string>& user_profile) = 0;
  virtual BrokerReply ledger() = 0;
  virtual BrokerReply invalidate(std::string_view body) = 0;
};

// The broker until its store is built: every operation answers 503 with
// {"error":"the GitHub broker is not available in this build"}.
std::shared_ptr<GhBroker> unavailable_gh_broker();

inline constexpr std::uint32_t kMaxGhWatches = 32;

// Watches in progress, process-wide; never above the limit.
class GhWatchSlots {
 public:
  explicit GhWatchSlots(std::uint32_t limit = kMaxGhWatches) : limit_(limit) {}
  bool try_reserve();
  void release();
  std::uint32_t in_use() const { return used_.load(); }

 private:
  std::atomic<std::uint32_t> used_{0};
  std::uint32_t limit_;
};
GhWatchSlots& gh_watch_slots();

// One broker request handed to its thread. Dropping it unanswered (the thread could not start)
// closes the connection; its slot and in-flight mark are given back either way.
struct GhBrokerRequest {
  std::function<common::Result<std::string>()> read_body;
  std::function<void(unsigned status, std::string json)> respond_json;
  std::shared_ptr<void> in_flight;  // the daemon's activity mark while the request runs
  GhWatchSlots* slot = nullptr;     // set while the request holds a watch slot
  GhBrokerRequest() = default;
  GhBrokerRequest(GhBrokerRequest&&) noexcept;
  GhBrokerRequest& operator=(GhBrokerRequest&&) = delete;
  ~GhBrokerRequest();
};

// The body of the thread "dorv-gh-read".
void serve_gh_broker_request(GhBrokerRequest request, GhBroker& broker, bool is_watch);

// Takes a watch slot (503 {"error":"too many gh watches"} when all are taken) and starts the
// thread; a thread that cannot start is noted on standard error and the request is dropped.
// `spawn` starts the thread (injected so that a failing start can be exercised).
using ThreadSpawner = std::function<void(std::function<void()>)>;
void spawn_gh_broker_request(GhBrokerRequest request, std::shared_ptr<GhBroker> broker,
                             bool is_watch, GhWatchSlots& slots = gh_watch_slots(),
                             const ThreadSpawner& spawn = {});

}  // namespace dorv::daemon::http
