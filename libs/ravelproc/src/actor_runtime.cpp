#include "actor_runtime.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "common/thread_name.hpp"

namespace ravelproc::detail {

namespace {
thread_local bool t_on_worker = false;
thread_local bool t_on_spawner = false;
constexpr std::uint64_t kTimerKey = 0;
}  // namespace

unsigned actor_worker_count(unsigned parallelism) {
  if (parallelism == 0) return 2;
  if (parallelism < 2) return 2;
  if (parallelism > 4) return 4;
  return parallelism;
}

// The runtime's own descriptors failing to arm is a fault of the program, not of a child: every
// timer and watch would silently stop, so the process stops with the cause instead.
[[noreturn]] static void runtime_fault(const char* what) {
  std::fprintf(stderr, "process runtime: %s failed: %s\n", what, std::strerror(errno));
  std::abort();
}

struct ActorRuntime::Impl {
  int epfd = -1;
  int timerfd = -1;
  std::mutex mu;
  std::uint64_t next_key = 1;
  std::map<std::uint64_t, std::function<void()>> watches;
  struct Timer {
    std::chrono::steady_clock::time_point when;
    std::uint64_t seq;
    std::function<void()> cb;
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  std::uint64_t timer_seq = 0;

  std::mutex spawn_mu;
  std::condition_variable spawn_cv;
  std::deque<std::function<void()>*> spawn_queue;

  void arm_timer_locked() {
    itimerspec its{};
    if (!timers.empty()) {
      auto d = timers.top().when - std::chrono::steady_clock::now();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      if (ns < 1000) ns = 1000;
      its.it_value.tv_sec = ns / 1000000000;
      its.it_value.tv_nsec = ns % 1000000000;
    }
    if (::timerfd_settime(timerfd, 0, &its, nullptr) != 0) runtime_fault("timerfd_settime");
  }

  void fire_timers() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu);
      std::uint64_t junk;
      while (::read(timerfd, &junk, sizeof junk) > 0) {
      }
      auto now = std::chrono::steady_clock::now();
      while (!timers.empty() && timers.top().when <= now) {
        due.push_back(std::move(const_cast<Timer&>(timers.top()).cb));
        timers.pop();
      }
      arm_timer_locked();
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.u64 = kTimerKey;
      if (::epoll_ctl(epfd, EPOLL_CTL_MOD, timerfd, &ev) != 0) runtime_fault("re-arming the timer");
    }
    for (auto& f : due) f();
  }

  void epoll_loop() {
    epoll_event evs[16];
    while (true) {
      int n = ::epoll_wait(epfd, evs, 16, -1);
      for (int i = 0; i < n; ++i) {
        std::uint64_t key = evs[i].data.u64;
        if (key == kTimerKey) {
          fire_timers();
          continue;
        }
        std::function<void()> cb;
        {
          std::lock_guard lk(mu);
          auto it = watches.find(key);
          if (it == watches.end()) continue;
          cb = std::move(it->second);
          watches.erase(it);
        }
        cb();
      }
    }
  }

  void spawn_loop() {
    while (true) {
      std::function<void()>* job;
      {
        std::unique_lock lk(spawn_mu);
        spawn_cv.wait(lk, [&] { return !spawn_queue.empty(); });
        job = spawn_queue.front();
        spawn_queue.pop_front();
      }
      (*job)();
    }
  }
};

ActorRuntime& ActorRuntime::get() {
  static ActorRuntime* rt = new ActorRuntime();  // kept for the life of the process
  return *rt;
}

bool ActorRuntime::on_worker() {
  return t_on_worker;
}

ActorRuntime::ActorRuntime()
    : impl_(new Impl), workers_(actor_worker_count(std::thread::hardware_concurrency())) {
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->timerfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (impl_->epfd < 0 || impl_->timerfd < 0) {
    std::fprintf(stderr, "process runtime must initialize\n");
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kTimerKey;
  if (::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->timerfd, &ev) != 0)
    runtime_fault("watching the timer");
  for (unsigned i = 0; i < workers_; ++i) {
    std::thread worker([this, i] {
      common::set_thread_name("ravelproc-actor");
      t_on_worker = true;
      if (i == 0) {
        t_on_spawner = true;
        impl_->spawn_loop();
      } else {
        impl_->epoll_loop();
      }
    });
    // Named here as well, so the workers carry their name from the moment the runtime exists
    // (the thread's own call keeps the full name for logs).
    pthread_setname_np(worker.native_handle(),
                       common::kernel_thread_name("ravelproc-actor").c_str());
    // The runtime is never destroyed: its workers serve every process object until exit.
    worker.detach();
  }
}

void ActorRuntime::run_on_spawner(const std::function<void()>& fn) {
  if (t_on_spawner) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::function<void()> job = [&] {
    fn();
    std::lock_guard lk(m);
    done = true;
    cv.notify_one();
  };
  {
    std::lock_guard lk(impl_->spawn_mu);
    impl_->spawn_queue.push_back(&job);
  }
  impl_->spawn_cv.notify_one();
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return done; });
}

void ActorRuntime::watch_readable(int fd, std::function<void()> cb) {
  std::uint64_t key;
  {
    std::lock_guard lk(impl_->mu);
    key = impl_->next_key++;
    impl_->watches.emplace(key, std::move(cb));
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Already registered once (a oneshot that fired): re-arm it. Anything else is a descriptor
    // that does not outlive its watch, which the callers promise.
    if (errno != EEXIST || ::epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, fd, &ev) != 0)
      runtime_fault("watching a descriptor");
  }
}

void ActorRuntime::run_at(std::chrono::steady_clock::time_point when, std::function<void()> cb) {
  std::lock_guard lk(impl_->mu);
  bool earliest = impl_->timers.empty() || when < impl_->timers.top().when;
  impl_->timers.push(Impl::Timer{when, impl_->timer_seq++, std::move(cb)});
  if (earliest) impl_->arm_timer_locked();
}

}  // namespace ravelproc::detail
