#pragma once
// The output tee hub of a daemon worker: the terminal pump publishes each output chunk once;
// every subscriber of the chunk's stream gets its own copy through a bounded queue. A full
// subscriber loses the chunk alone, and is told how many bytes it missed before its next chunk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ravelproc::daemon::telemetry {

struct Data {
  std::string bytes;
};
struct Missed {
  std::uint64_t bytes = 0;
};
using TeeMessage = std::variant<Data, Missed>;

namespace detail {
struct Channel;
}

// The receiving end of one subscription. Dropping it makes the publisher mark the subscriber
// disconnected at its next publish.
class TeeReceiver {
 public:
  explicit TeeReceiver(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
  TeeReceiver(TeeReceiver&&) noexcept = default;
  TeeReceiver& operator=(TeeReceiver&&) noexcept = default;
  ~TeeReceiver();

  enum class Status { Message, Timeout, Closed };
  // Waits for the next message (nullopt: without bound); Closed once the subscription is gone
  // and every queued message was taken.
  Status recv(TeeMessage* out, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

 private:
  std::shared_ptr<detail::Channel> ch_;
};

class TelemetryHub {
 public:
  TelemetryHub() = default;
  ~TelemetryHub();  // receivers see the end after their queued messages
  TelemetryHub(const TelemetryHub&) = delete;
  TelemetryHub& operator=(const TelemetryHub&) = delete;
  std::pair<std::uint64_t, TeeReceiver> subscribe(std::uint8_t stream, std::size_t capacity);
  void publish(std::uint8_t stream, std::string_view bytes);
  void unsubscribe(std::uint64_t id);
  std::uint64_t subscriber_count() const { return subscriber_count_.load(); }

 private:
  struct Subscriber {
    std::uint8_t stream;
    std::shared_ptr<detail::Channel> sender;
    std::uint64_t missed = 0;
    bool disconnected = false;
  };
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> subscriber_count_{0};
  std::mutex mu_;
  std::map<std::uint64_t, Subscriber> subscribers_;
};

}  // namespace ravelproc::daemon::telemetry
