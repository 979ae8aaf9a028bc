#pragma once
// An unbounded many-producer, one-consumer queue. Closing it wakes the consumer; what was sent
// before the close is still received.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace common {

template <class T>
class Channel {
 public:
  void send(T v) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  // The next item within `wait`; none on a timeout or once closed and drained.
  std::optional<T> recv_for(std::chrono::steady_clock::duration wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !q_.empty() || closed_; })) return std::nullopt;
    return pop(lk);
  }
  // The next item; none once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    return pop(lk);
  }
  std::optional<T> try_recv() {
    std::unique_lock lk(mu_);
    return pop(lk);
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_ && q_.empty();
  }
  bool empty() const {
    std::lock_guard lk(mu_);
    return q_.empty();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace common
