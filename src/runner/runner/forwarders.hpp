#pragma once
// The small threads that feed a terminal session: the size watcher, the resize and extra-input
// forwarders of the pump, and the merge of a second extra-input source into the first. Each
// blocks on one source, forwards into one channel and ends by itself when either side goes
// away (a closed channel or a failed size query); none is stopped from outside.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace dorv::runner {

// An unbounded channel whose ends know about each other: receiving ends once every sender is
// gone and the queue is empty; sending fails once the receiver is gone.
template <class T>
class Pipe {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    unsigned senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { reset(); }
    // False when the receiver is gone (the value is dropped).
    bool send(T v) {
      if (!s_) return false;
      {
        std::lock_guard lk(s_->mu);
        if (!s_->receiver) return false;
        s_->q.push_back(std::move(v));
      }
      s_->cv.notify_one();
      return true;
    }
    void reset() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        --s_->senders;
      }
      s_->cv.notify_all();
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { reset(); }
    // The next value; none once every sender is gone and nothing is left.
    std::optional<T> recv() {
      std::unique_lock lk(s_->mu);
      s_->cv.wait(lk, [&] { return !s_->q.empty() || s_->senders == 0; });
      return take(lk);
    }
    // The same, giving up after `wait` (then `timed_out` is set).
    std::optional<T> recv_for(std::chrono::steady_clock::duration wait, bool& timed_out) {
      std::unique_lock lk(s_->mu);
      timed_out = !s_->cv.wait_for(lk, wait, [&] { return !s_->q.empty() || s_->senders == 0; });
      if (timed_out) return std::nullopt;
      return take(lk);
    }
    void reset() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      s_->receiver = false;
      s_->q.clear();
      s_.reset();
    }

   private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
      if (s_->q.empty()) return std::nullopt;
      T v = std::move(s_->q.front());
      s_->q.pop_front();
      return v;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> open() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

struct TerminalSize {
  std::uint16_t cols = 0, rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};
struct ExtraInputEvent {
  std::string text;
};
struct ResizeEvent {
  TerminalSize size;
};
using ForwardedEvent = std::variant<ExtraInputEvent, ResizeEvent>;

using SizeQuery = std::function<std::optional<TerminalSize>()>;

// Polls the size every `interval` (150 ms), sending the first and every changed size.
void resize_watch_thread(Pipe<TerminalSize>::Sender out, SizeQuery query,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(150));
void forward_resize_thread(Pipe<TerminalSize>::Receiver in, Pipe<ForwardedEvent>::Sender out);
void forward_extra_input_thread(Pipe<std::string>::Receiver in, Pipe<ForwardedEvent>::Sender out);
void forward_text_thread(Pipe<std::string>::Receiver in, Pipe<std::string>::Sender out);

// One receiver of both sources; with one absent the other comes back unchanged. Each source is
// drained by a detached thread ("dorv-extra-rx-merge") that ends when its source closes or, once
// the merged receiver is gone, at its source's next value.
std::optional<Pipe<std::string>::Receiver> merge_extra_input(
    std::optional<Pipe<std::string>::Receiver> first,
    std::optional<Pipe<std::string>::Receiver> second);

// A background thread that is stopped (flag raised and stop requested, then joined) when the
// guard is stopped or destroyed; an owned value is released only after the join.
class StopOnDropThread {
 public:
  StopOnDropThread() = default;
  StopOnDropThread(std::shared_ptr<std::atomic<bool>> stop, std::jthread thread,
                   std::shared_ptr<void> owned = nullptr)
      : stop_(std::move(stop)), thread_(std::move(thread)), owned_(std::move(owned)) {}
  StopOnDropThread(StopOnDropThread&&) noexcept = default;
  StopOnDropThread& operator=(StopOnDropThread&&) noexcept = default;
  ~StopOnDropThread() { stop(); }
  // Stopping twice is harmless.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::jthread thread_;
  std::shared_ptr<void> owned_;
};

}  // namespace dorv::runner
