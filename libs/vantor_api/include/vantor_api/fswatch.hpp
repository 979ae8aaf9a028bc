#pragma once
// File-system watch: one backend thread per watcher owns every watch (inotify here) and hands
// change events to the watcher's handler; callers add watches through a request channel.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace vantor_api::fswatch {

enum class RecursiveMode : uint8_t { Recursive = 0, NonRecursive = 1 };
enum class ChangeKind : uint8_t { Created = 0, Removed = 1, Modified = 2, Renamed = 4 };

struct FsWatchEvent {
  enum class Type : uint8_t { Change, Rescan };
  Type type = Type::Change;
  std::vector<std::filesystem::path> paths;  // exactly one
  ChangeKind kind = ChangeKind::Modified;    // Change only
  uint8_t detail = 0;                        // Change only: 2 add/remove, 1 old name, 0 otherwise
  bool read_failed = false;                  // Rescan only
};

// The handler behind its lock; an exception thrown by it leaves the lock unusable and every later
// event is discarded.
class SharedEventHandler {
 public:
  explicit SharedEventHandler(std::function<void(const FsWatchEvent&)> fn, std::uint32_t mode = 0)
      : fn_(std::move(fn)), mode_(mode) {}
  void handle(const FsWatchEvent& event);
  // The mode value its creator asked for (the low-space mode passes 1).
  std::uint32_t mode() const { return mode_; }

 private:
  std::mutex mu_;
  std::function<void(const FsWatchEvent&)> fn_;
  std::uint32_t mode_ = 0;
  bool poisoned_ = false;
};

// Counting semaphore with maximum 1, pollable (an eventfd).
class WakeupSemaphore {
 public:
  static common::Result<std::shared_ptr<WakeupSemaphore>, common::IoError> create();
  ~WakeupSemaphore();
  void release();
  int fd() const { return fd_; }
  void drain();

 private:
  explicit WakeupSemaphore(int fd) : fd_(fd) {}
  int fd_;
};

struct WatchRequest {
  std::filesystem::path path;
  RecursiveMode mode;
};
struct StopRequest {};
using FsWatchRequest = std::variant<WatchRequest, StopRequest>;
using WatchReply = common::Result<std::filesystem::path, common::IoError>;

namespace detail {
template <class T>
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool send(T v) {
    std::lock_guard lk(mu);
    if (receiver_gone) return false;
    items.push_back(std::move(v));
    cv.notify_all();
    return true;
  }
  std::optional<T> try_recv() {
    std::lock_guard lk(mu);
    if (items.empty()) return std::nullopt;
    T v = std::move(items.front());
    items.pop_front();
    return v;
  }
  // Blocks; nothing when the sender is gone and no item is left.
  std::optional<T> recv() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !items.empty() || sender_gone; });
    if (items.empty()) return std::nullopt;
    T v = std::move(items.front());
    items.pop_front();
    return v;
  }
  bool sender_gone_now() {
    std::lock_guard lk(mu);
    return sender_gone && items.empty();
  }
  void close_sender() {
    std::lock_guard lk(mu);
    sender_gone = true;
    cv.notify_all();
  }
  void close_receiver() {
    std::lock_guard lk(mu);
    receiver_gone = true;
  }
};
}  // namespace detail

class FsWatcher {
 public:
  FsWatcher(FsWatcher&&) noexcept = default;
  FsWatcher& operator=(FsWatcher&&) noexcept = default;
  // Sends Stop, wakes the backend and waits until it has ended, so the handler is never called
  // after the watcher is gone (unless dropped from inside the handler itself).
  ~FsWatcher();

 private:
  friend common::Result<FsWatcher, common::IoError> spawn_watcher(
      std::shared_ptr<SharedEventHandler>, std::shared_ptr<WakeupSemaphore>);
  friend common::Result<void, common::IoError> watch_path(FsWatcher&, const std::filesystem::path&,
                                                          RecursiveMode);
  FsWatcher() = default;
  std::shared_ptr<detail::Channel<FsWatchRequest>> requests_;
  std::shared_ptr<detail::Channel<WatchReply>> replies_;
  std::shared_ptr<WakeupSemaphore> wakeup_;
  std::shared_ptr<std::promise<void>> ended_promise_;
  std::shared_future<void> ended_;
  std::thread::id backend_id_;
};

common::Result<FsWatcher, common::IoError> new_watcher(
    std::function<void(const FsWatchEvent&)> handler);
// A watcher of this platform for `sink`, its handler holding `mode`: the handler and a fresh
// wakeup semaphore go to a new backend. Fails with "failed to create wakeup semaphore" (kind
// Other) when the semaphore cannot be made, or with the backend's own error (the semaphore is
// closed again then).
common::Result<FsWatcher, common::IoError> create_watcher(
    std::function<void(const FsWatchEvent&)> sink, std::uint32_t mode);
common::Result<FsWatcher, common::IoError> spawn_watcher(
    std::shared_ptr<SharedEventHandler> handler, std::shared_ptr<WakeupSemaphore> wakeup);
common::Result<void, common::IoError> watch_path(FsWatcher& watcher,
                                                 const std::filesystem::path& path,
                                                 RecursiveMode mode);

}  // namespace vantor_api::fswatch
