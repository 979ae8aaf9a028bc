/*
 * Fans published bytes out to subscribers through one bounded queue each, so a slow reader loses
 * data instead of stalling the publisher. TelemetryHub feeds the queues and TeeReceiver drains
 * them, with a shared Channel and its own mutex between them. publish takes the hub lock first and
 * a channel lock inside it, an order that new code must keep.
 */
#include "ravelproc/telemetry.hpp"

namespace ravelproc::daemon::telemetry {

namespace detail {
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<TeeMessage> q;
  std::size_t capacity = 1;
  bool sender_alive = true;
  bool receiver_alive = true;

  enum class Send { Ok, Full, Gone };
  Send try_send(TeeMessage m) {
    {
      std::lock_guard lk(mu);
      if (!receiver_alive) return Send::Gone;
      if (q.size() >= capacity) return Send::Full;
      q.push_back(std::move(m));
    }
    cv.notify_one();
    return Send::Ok;
  }
  void close_sender() {
    {
      std::lock_guard lk(mu);
      sender_alive = false;
    }
    cv.notify_all();
  }
};
}  // namespace detail

TeeReceiver::~TeeReceiver() {
  if (!ch_) return;
  std::lock_guard lk(ch_->mu);
  ch_->receiver_alive = false;
  ch_->q.clear();
}

TeeReceiver::Status TeeReceiver::recv(TeeMessage* out,
                                      std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lk(ch_->mu);
  auto ready = [&] { return !ch_->q.empty() || !ch_->sender_alive; };
  if (timeout) {
    if (!ch_->cv.wait_for(lk, *timeout, ready)) return Status::Timeout;
  } else {
    ch_->cv.wait(lk, ready);
  }
  // Checked after the wait, so messages queued before the sender closed are still delivered first.
  if (ch_->q.empty()) return Status::Closed;
  *out = std::move(ch_->q.front());
  ch_->q.pop_front();
  return Status::Message;
}

TelemetryHub::~TelemetryHub() {
  for (auto& [id, s] : subscribers_) s.sender->close_sender();
}

std::pair<std::uint64_t, TeeReceiver> TelemetryHub::subscribe(std::uint8_t stream,
                                                              std::size_t capacity) {
  auto ch = std::make_shared<detail::Channel>();
  // With a capacity of 0 no message would ever fit.
  ch->capacity = capacity == 0 ? 1 : capacity;
  std::uint64_t id = next_id_.fetch_add(1);
  {
    std::lock_guard lk(mu_);
    subscribers_.emplace(id, Subscriber{stream, ch, 0, false});
  }
  subscriber_count_.fetch_add(1);
  return {id, TeeReceiver(ch)};
}

void TelemetryHub::publish(std::uint8_t stream, std::string_view bytes) {
  std::uint64_t n = bytes.size();
  if (n == 0 || subscriber_count_.load() == 0) return;
  using Send = detail::Channel::Send;
  std::lock_guard lk(mu_);
  for (auto& [id, s] : subscribers_) {
    if (s.stream != stream) continue;
    if (s.disconnected) {
      s.missed += n;
      continue;
    }
    // The gap is reported ahead of newer data and needs a slot itself. With capacity 1, an empty
    // queue and missed at 10, publishing 5 bytes queues Missed{10}, finds no room for the data and
    // leaves missed at 5.
    if (s.missed > 0) {
      auto r = s.sender->try_send(Missed{s.missed});
      if (r == Send::Full) {
        s.missed += n;
        continue;
      }
      if (r == Send::Gone) {
        s.disconnected = true;
        s.missed += n;
        continue;
      }
      s.missed = 0;
    }
    auto r = s.sender->try_send(Data{std::string(bytes)});
    if (r == Send::Full) {
      s.missed += n;
    } else if (r == Send::Gone) {
      s.disconnected = true;
      s.missed += n;
    }
  }
}

void TelemetryHub::unsubscribe(std::uint64_t id) {
  std::shared_ptr<detail::Channel> ch;
  {
    std::lock_guard lk(mu_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    ch = std::move(it->second.sender);
    subscribers_.erase(it);
  }
  subscriber_count_.fetch_sub(1);
  // Runs after the hub lock is released and wakes a blocked recv, which drains the queue and then
  // returns Closed.
  ch->close_sender();
}

}  // namespace ravelproc::daemon::telemetry
