#pragma once
// One curl transfer shared between the thread that drives it and the caller thread that waits on
// it. The driver is the engine thread, or, for a transfer with a multi handle of its own, the
// waiting caller itself. Everything below the mutex is written by the driver's callbacks and read
// by callers.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "vantor_api/async_engine.hpp"
#include "vantor_api/http.hpp"

namespace vantor_api::http::detail {

struct Transfer {
  CURL* easy = nullptr;
  // Set for a transfer whose connection is its own (never reused, so there is nothing to share or
  // multiplex with other transfers): its waiter drives it through this handle on its own thread,
  // without a hand-off to the engine thread and back for every event. The callbacks then run on
  // the waiter's thread, which holds no lock while it drives.
  CURLM* own_multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolved = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  uint64_t max_header_bytes = 0;
  uint64_t max_header_count = 0;

  std::mutex mu;
  std::condition_variable cv;
  // Bumped with every notification, so a waiter can spin briefly before sleeping on `cv`.
  std::atomic<unsigned> generation{0};
  bool connected = false;
  std::chrono::steady_clock::time_point connected_at{};
  bool headers_done = false;
  long status = 0;
  HttpVersion version = HttpVersion::Http11;
  Headers headers;
  uint64_t header_bytes = 0;
  std::string header_failure;  // a response header limit was crossed
  std::string piece;           // one body frame handed over by the engine
  bool want = true;            // the reader wants the next frame
  bool paused = false;
  bool done = false;
  bool removed = false;
  CURLcode result = CURLE_OK;
  long os_errno = 0;
  std::shared_ptr<SocketWatch> socket_watch;  // the open-socket callback's data

  ~Transfer();

  void notify() {
    generation.fetch_add(1, std::memory_order_release);
    cv.notify_all();
  }

  // Waits on `cv` (lock held) until `pred` or `until`. A loopback answer usually comes within
  // microseconds, and putting the caller to sleep costs more than the whole exchange, so the
  // waiter spins for a short while first.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point until,
                  Pred pred) {
    if (pred()) return true;
    auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(150);
    while (std::chrono::steady_clock::now() < std::min(spin_end, until)) {
      unsigned g = generation.load(std::memory_order_acquire);
      lk.unlock();
      for (int i = 0; i < 64 && generation.load(std::memory_order_acquire) == g; ++i)
        __builtin_ia32_pause();
      lk.lock();
      if (pred()) return true;
    }
    return cv.wait_until(lk, until, pred);
  }

  // Waits (lock held on entry and return) until `pred` or `until`: on `cv` for an engine-driven
  // transfer, else by driving the transfer until its callbacks make `pred` true.
  template <class Pred>
  bool await(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point until,
             Pred pred) {
    if (!own_multi) return wait_until(lk, until, pred);
    for (;;) {
      if (pred()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      lk.unlock();
      drive(until - now);
      lk.lock();
    }
  }

  // One step of an own transfer: waits at most `left` (or curl's next timer) for its sockets,
  // then lets curl work on them.
  void drive(std::chrono::steady_clock::duration left);
};

// Owns a transfer on behalf of the caller: dropping it removes the transfer from the engine.
class TransferHandle {
 public:
  TransferHandle(async_engine::HttpEngine engine, std::shared_ptr<Transfer> t)
      : engine_(std::move(engine)), t_(std::move(t)) {}
  ~TransferHandle();
  Transfer& operator*() const { return *t_; }
  Transfer* operator->() const { return t_.get(); }
  const std::shared_ptr<Transfer>& shared() const { return t_; }
  const async_engine::HttpEngine& engine() const { return engine_; }
  void resume();

 private:
  async_engine::HttpEngine engine_;
  std::shared_ptr<Transfer> t_;
};

// Called on the engine thread when curl reports a finished transfer.
void on_transfer_done(CURL* easy, CURLcode result);

// The failure of a finished transfer as the I/O error the transport reports.
common::IoError transfer_error(const Transfer& t);

}  // namespace vantor_api::http::detail
