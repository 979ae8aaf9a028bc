#include "vantor_api/async_engine.hpp"

#include <pthread.h>
#include "vantor_api/curl_api.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "common/thread_name.hpp"
#include "http/transfer.hpp"

namespace vantor_api::async_engine {
namespace {
thread_local bool t_in_async = false;
}

AsyncContextGuard::AsyncContextGuard() : previous_(t_in_async) {
  t_in_async = true;
}
AsyncContextGuard::~AsyncContextGuard() {
  t_in_async = previous_;
}

bool inside_async_context() {
  return t_in_async;
}

common::Result<void, common::IoError> refuse_inside_async() {
  if (t_in_async)
    return std::unexpected(
        common::IoError::custom(common::IoKind::WouldBlock, kBlockingInsideAsync));
  return {};
}

struct Engine::Impl {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  std::thread::id thread_id;
  // Set at process exit: the loop leaves before the TLS library frees its global state.
  std::atomic<bool> stop{false};
  std::condition_variable left_cv;
  bool left = false;
};

Engine::~Engine() = default;

bool Engine::on_engine_thread() const {
  return std::this_thread::get_id() == impl_->thread_id;
}

void Engine::post(std::function<void()> task) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->tasks.push_back(std::move(task));
  }
  curl::lib().multi_wakeup(multi_);
}

namespace {

void run_loop(Engine* self, CURLM* multi, Engine::Impl* impl) {
  common::set_thread_name("dorv-http");
  t_in_async = true;
  std::deque<std::function<void()>> batch;
  // After any work the loop keeps polling without sleeping for a moment: loopback answers and the
  // caller's next request usually come within that window, and waking a sleeping thread costs
  // more than the exchange itself.
  constexpr auto kSpin = std::chrono::microseconds(200);
  auto last_work = std::chrono::steady_clock::now();
  int last_running = 0;
  for (;;) {
    if (impl->stop.load(std::memory_order_acquire)) {
      // Parked rather than ended: the process is going away, and what the transfers hold stays
      // reachable from this thread as it was.
      std::unique_lock lk(impl->mu);
      impl->left = true;
      impl->left_cv.notify_all();
      for (;;) impl->left_cv.wait(lk);
    }
    {
      std::lock_guard lk(impl->mu);
      batch.swap(impl->tasks);
    }
    bool worked = !batch.empty();
    for (auto& t : batch) t();
    batch.clear();
    int running = 0;
    curl::lib().multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl::lib().multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      worked = true;
      http::detail::on_transfer_done(m->easy_handle, m->data.result);
    }
    long timeout = -1;
    curl::lib().multi_timeout(multi, &timeout);
    if (timeout < 0 || timeout > 1000) timeout = 1000;
    auto now = std::chrono::steady_clock::now();
    if (worked || running != last_running) last_work = now;
    last_running = running;
    if (now - last_work < kSpin) timeout = 0;
    {
      std::lock_guard lk(impl->mu);
      if (!impl->tasks.empty()) timeout = 0;
    }
    curl::lib().multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr);
  }
  (void)self;
}

Engine* g_exiting_engine = nullptr;

// Runs at exit before OpenSSL's own clean-up (registered later, so called earlier): a transfer
// still in flight, such as a handshake a caller gave up on, would otherwise go on using the TLS
// library's freed state on the engine thread.
void stop_engine_at_exit() {
  Engine* eng = g_exiting_engine;
  if (!eng || eng->on_engine_thread()) return;
  eng->stop_for_exit();
}

}  // namespace

std::shared_ptr<Engine> Engine::create(std::string& failure) {
  if (const auto& loaded = curl::load(); !loaded) {
    failure = "HTTP runtime unavailable: " + loaded.error().message();
    return nullptr;
  }
  if (curl::lib().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    failure = "HTTP runtime unavailable: curl_global_init failed";
    return nullptr;
  }
  CURLM* multi = curl::lib().multi_init();
  if (!multi) {
    failure = "HTTP runtime unavailable: cannot create the transfer multiplexer";
    return nullptr;
  }
  curl::lib().multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl::lib().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
  std::shared_ptr<Engine> eng(new Engine());
  eng->impl_ = std::make_unique<Impl>();
  eng->multi_ = multi;
  try {
    std::thread t(run_loop, eng.get(), multi, eng->impl_.get());
    eng->impl_->thread_id = t.get_id();
    // Named from here too, so the name is in place before the first caller sees the engine.
    pthread_setname_np(t.native_handle(), "dorv-http");
    // The engine lives for the whole process; at exit its loop is stopped (see
    // stop_engine_at_exit), the thread itself ends with the process.
    t.detach();
  } catch (const std::system_error& e) {
    failure = std::string("HTTP runtime unavailable: ") + e.what();
    curl::lib().multi_cleanup(multi);
    eng->multi_ = nullptr;
    return nullptr;
  }
  return eng;
}

void Engine::stop_for_exit() {
  impl_->stop.store(true, std::memory_order_release);
  curl::lib().multi_wakeup(multi_);
  // Bounded: one step of the loop is short, and exit must not hang on a stuck engine.
  std::unique_lock lk(impl_->mu);
  impl_->left_cv.wait_for(lk, std::chrono::seconds(2), [&] { return impl_->left; });
}

const HttpEngine& shared_engine() {
  static HttpEngine* cell = [] {
    auto* c = new HttpEngine();
    c->engine = Engine::create(c->failure);
    if (c->engine) {
      g_exiting_engine = c->engine.get();
      std::atexit(stop_engine_at_exit);
    }
    return c;
  }();
  return *cell;
}

}  // namespace vantor_api::async_engine
