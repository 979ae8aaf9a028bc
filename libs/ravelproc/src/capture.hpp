#pragma once
// The shared record behind a NativeProcess's output capture, and the registry of the pipe ends
// the reader threads use (through which their pending reads are cancelled).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "ravelproc/native_process.hpp"

namespace ravelproc::detail {

// A deque of owned byte strings that keeps at most `limit` bytes, dropping the oldest entries.
template <class T>
struct CappedQueue {
  std::deque<T> items;
  std::uint64_t bytes = 0;
  std::uint64_t dropped_bytes = 0;
  std::uint64_t dropped_items = 0;

  static std::uint64_t size_of(const std::string& s) { return s.size(); }
  static std::uint64_t size_of(const std::pair<std::string, StreamKind>& p) {
    return p.first.size();
  }

  void push(T v, std::uint64_t limit) {
    bytes += size_of(v);
    items.push_back(std::move(v));
    while (bytes > limit && items.size() > 1) {
      std::uint64_t n = size_of(items.front());
      bytes -= n;
      dropped_bytes += n;
      ++dropped_items;
      items.pop_front();
    }
  }
  bool pop(T* out) {
    if (items.empty()) return false;
    *out = std::move(items.front());
    items.pop_front();
    bytes -= size_of(*out);
    return true;
  }
  void clear() {
    items.clear();
    bytes = 0;
  }
};

struct CaptureState {
  CaptureState(bool capture, bool stderr_apart, std::uint64_t limit)
      : capture(capture), stderr_apart(stderr_apart), limit(limit) {
    finished[0] = finished[1] = !capture;
  }
  const bool capture;
  const bool stderr_apart;
  const std::uint64_t limit;

  std::mutex mu;  // the capture lock
  std::condition_variable cv;
  CappedQueue<std::string> lines[2];
  CappedQueue<std::string> history[2];
  CappedQueue<std::pair<std::string, StreamKind>> combined;
  CappedQueue<std::pair<std::string, StreamKind>> combined_history;
  CappedQueue<std::string> chunks[2];
  bool finished[2];
  int live_readers = 0;

  // Exit code, written once by the lifecycle actor; INT64_MIN while unknown.
  static constexpr std::int64_t kNoCode = INT64_MIN;
  std::atomic<std::int64_t> exit_code{kNoCode};

  // The exit watch: woken on every change.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool exited = false;
  int code = 0;

  std::optional<std::int32_t> recorded() const {
    auto v = exit_code.load(std::memory_order_acquire);
    if (v == kNoCode) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  void publish_exit(int c) {
    exit_code.store(c, std::memory_order_release);
    {
      std::lock_guard lk(watch_mu);
      exited = true;
      code = c;
    }
    watch_cv.notify_all();
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }
  // Waits for the exit watch until `deadline`; true when the exit was seen.
  bool wait_exit_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(watch_mu);
    return watch_cv.wait_until(lk, deadline, [&] { return exited; });
  }
  // Files one line (caller holds the lock).
  void file_line(std::string line, StreamKind s) {
    int i = int(s);
    history[i].push(line, limit);
    lines[i].push(line, limit);
    combined_history.push({line, s}, limit);
    combined.push({std::move(line), s}, limit);
  }
};

struct CapturePipeHandles {
  std::mutex mu;
  int slots[2] = {-1, -1};
  int cancel_fd = -1;  // eventfd polled beside each pipe; written once to cancel every read
  ~CapturePipeHandles();
  void clear_slot(int i);
  void cancel_io();
};

}  // namespace ravelproc::detail
