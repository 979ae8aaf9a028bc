#pragma once
// The one asynchronous engine that carries all HTTP work of the process: a single worker thread,
// "dorv-http", driving a curl multi handle. Callers block on their own threads; a blocking call
// from a thread that itself runs asynchronous work is refused, since it could wait on itself.
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/io_error.hpp"

typedef void CURLM;

namespace vantor_api::async_engine {

inline constexpr const char* kBlockingInsideAsync =
    "blocking HTTP cannot run inside an async runtime; use the async client";

class Engine;

// Either the running engine or the text of the failure that prevented its creation.
struct HttpEngine {
  std::shared_ptr<Engine> engine;
  std::string failure;  // "HTTP runtime unavailable: ..." when engine is null
  explicit operator bool() const { return engine != nullptr; }
};

// Creates the engine on the first call; every later call sees the same result.
const HttpEngine& shared_engine();

// Marks the current thread as running asynchronous work for as long as the guard lives. Other
// runtimes of the process (actor threads, Asio loops) use it so that blocking HTTP refuses there.
class AsyncContextGuard {
 public:
  AsyncContextGuard();
  ~AsyncContextGuard();
  AsyncContextGuard(const AsyncContextGuard&) = delete;
  AsyncContextGuard& operator=(const AsyncContextGuard&) = delete;

 private:
  bool previous_;
};

bool inside_async_context();

// WouldBlock with the refusal text when called inside an asynchronous context.
common::Result<void, common::IoError> refuse_inside_async();

class Engine {
 public:
  ~Engine();
  // Queues work for the engine thread and wakes it. Never blocks on the engine.
  void post(std::function<void()> task);
  CURLM* multi() const { return multi_; }
  // True on the engine's own thread.
  bool on_engine_thread() const;

  // Internal: created by shared_engine().
  static std::shared_ptr<Engine> create(std::string& failure);
  // Internal: ends the loop at process exit and waits (bounded) until it has left.
  void stop_for_exit();
  struct Impl;

 private:
  Engine() = default;
  std::unique_ptr<Impl> impl_;
  CURLM* multi_ = nullptr;
  friend struct EngineAccess;
};

// Runs `op` on the engine thread and waits for its result on the calling thread.
template <class F>
auto block_on(const HttpEngine& eng, F&& op)
    -> common::Result<std::invoke_result_t<F>, common::IoError> {
  using T = std::invoke_result_t<F>;
  if (auto r = refuse_inside_async(); !r) return std::unexpected(r.error());
  if (!eng) return std::unexpected(common::IoError::custom(common::IoKind::Other, eng.failure));
  auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(op));
  auto fut = task->get_future();
  eng.engine->post([task] { (*task)(); });
  if constexpr (std::is_void_v<T>) {
    fut.get();
    return {};
  } else {
    return fut.get();
  }
}

}  // namespace vantor_api::async_engine
