#pragma once
// The package's actor runtime: a few long-lived worker threads named "ravelproc-actor" that watch
// children's pidfds, run timers, and host the spawner lane (children are forked from a thread that
// lives as long as the process, so PR_SET_PDEATHSIG does not fire early). Never shut down.
#include <chrono>
#include <functional>

namespace ravelproc::detail {

// Workers for a machine reporting `parallelism` processors (0 = unknown): clamped to 2..4.
unsigned actor_worker_count(unsigned parallelism);

class ActorRuntime {
 public:
  static ActorRuntime& get();

  unsigned worker_count() const { return workers_; }
  // Runs `fn` on the spawner thread and waits for it (inline when already there).
  void run_on_spawner(const std::function<void()>& fn);
  // Calls `cb` once on a worker when `fd` becomes readable. The fd must outlive the watch.
  void watch_readable(int fd, std::function<void()> cb);
  // Calls `cb` once on a worker at or after `when`.
  void run_at(std::chrono::steady_clock::time_point when, std::function<void()> cb);
  void run_after(std::chrono::nanoseconds d, std::function<void()> cb) {
    run_at(std::chrono::steady_clock::now() + d, std::move(cb));
  }
  // Whether the calling thread is one of the runtime's workers.
  static bool on_worker();

 private:
  ActorRuntime();
  struct Impl;
  Impl* impl_;
  unsigned workers_;
};

}  // namespace ravelproc::detail
