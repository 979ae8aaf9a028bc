/*
 * Turns periodic scans of a process tree into start and exit events and delivers them to filtered
 * subscriptions. JobPump compares successive scans on its own thread and calls a handler.
 * ProcessWatch takes such events in on_job_event, builds ProcessEvents from them, and dispatch
 * queues a delivery for each subscription that matches. Consumers take deliveries with
 * next_delivery or drain. Subscriptions and the queue have separate mutexes; dispatch holds the
 * first while enqueue takes the second, so they must not be taken the other way round.
 */
#include "ravelproc/process_watch.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/thread_name.hpp"
#include "platform/child.hpp"
#include "ravelproc/host.hpp"

namespace ravelproc {

namespace {

// The state letter follows the command name, which is in parentheses and may itself contain ")".
// The search therefore runs from the end: in "42 (a) b) Z 1" the last ")" is followed by a space
// and then Z. A stat file that cannot be opened or read counts as exited.
bool exited_or_zombie(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = 0;
  const char* close = std::strrchr(buf, ')');
  return !close || close[1] == 0 || close[2] == 'Z' || close[2] == 'X';
}

}  // namespace

// Each round scans the members, reports the difference from the last round and sleeps for
// `interval`. A process that starts and ends between two scans is never reported. The handler runs
// on the pump's thread, so it must not destroy the pump, whose destructor joins that thread.
JobPump::JobPump(std::uint32_t root, std::int32_t pgid, JobEventHandler handler,
                 std::chrono::milliseconds interval) {
  try {
    thread_ = std::jthread([this, root, pgid, handler = std::move(handler), interval] {
      common::set_thread_name("rv-job-iocp-pump");
      std::set<pid_t> known;
      while (true) {
        auto members = platform::job_members(pid_t(root), pgid);
        std::set<pid_t> now;
        for (pid_t p : members) {
          if (!exited_or_zombie(p)) now.insert(p);
        }
        for (pid_t p : now) {
          if (!known.count(p)) handler(JobEvent{JobEvent::Kind::NewProcess, std::uint32_t(p)});
        }
        for (pid_t p : known) {
          if (!now.count(p)) handler(JobEvent{JobEvent::Kind::Exited, std::uint32_t(p)});
        }
        known = std::move(now);
        // The root may exit before its descendants, so both must be gone.
        if (known.empty() && exited_or_zombie(pid_t(root))) break;  // no active process left
        std::unique_lock lk(mu_);
        // Yields true only for a stop; a timeout yields false and leads to the next scan. The
        // predicate also catches a stop requested before the wait began.
        if (cv_.wait_for(lk, interval, [&] { return stop_; })) break;
      }
      // Sent last, whether the tree ended or the pump was stopped. After a stop, processes still
      // known get no Exited event.
      handler(JobEvent{JobEvent::Kind::Closed, 0});
    });
  } catch (...) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

JobPump::~JobPump() {
  {
    // Setting the flag under the mutex keeps the wake-up from slipping in between the pump's check
    // and its sleep.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool filter_matches(const WatchFilter& f, const ProcessEvent& e) {
  auto name_of = [&]() -> std::optional<std::string> {
    if (!e.program) return std::nullopt;
    return e.program->filename().string();
  };
  if (std::holds_alternative<SpawnFilter>(f)) return e.kind == ProcessEvent::Kind::Spawn;
  if (auto* x = std::get_if<ExecFilter>(&f)) {
    if (e.kind != ProcessEvent::Kind::Exec) return false;
    // A path, if given, decides alone and the name is not looked at. An event without a program
    // matches neither.
    if (x->program_path) return e.program && *e.program == *x->program_path;
    if (x->program_name) return name_of() == x->program_name;
    return true;
  }
  const auto& x = std::get<ExitFilter>(f);
  if (e.kind != ProcessEvent::Kind::Exit) return false;
  if (x.program_name && name_of() != x.program_name) return false;
  if (x.exit_code) {
    if (!e.exit_code) return false;
    // A filter value of -1 accepts both 255 and -1, the two ways that code may be written; other
    // values must be equal.
    bool ok = *x.exit_code == -1 ? (*e.exit_code == 255 || *e.exit_code == -1)
                                 : *e.exit_code == *x.exit_code;
    if (!ok) return false;
  }
  // A requested signal decides the result, so failed_only is not consulted then.
  if (x.signal) return e.signal == x.signal;
  if (x.failed_only) return e.signal.has_value() || (e.exit_code && *e.exit_code != 0);
  return true;
}

void ProcessWatch::subscribe(WatchSubscription s) {
  std::lock_guard lk(watch_mu_);
  subs_.push_back(std::move(s));
}

void ProcessWatch::on_job_event(const JobEvent& e) {
  switch (e.kind) {
    case JobEvent::Kind::NewProcess:
      observe_process(e.pid, true);
      break;
    case JobEvent::Kind::Exited:
      observe_process(e.pid, false);
      break;
    case JobEvent::Kind::Closed: {
      {
        std::lock_guard lk(queue_mu_);
        finished_ = true;
      }
      queue_cv_.notify_all();
      break;
    }
  }
}

void ProcessWatch::observe_process(std::uint32_t pid, bool is_new) {
  ProcessEvent ev;
  ev.pid = pid;
  ev.time = std::chrono::system_clock::now();
  // Arguments are looked up when the event is handled. If the lookup fails, program and arguments
  // stay empty, and filters that name a program do not match.
  if (auto args = host::process_arguments(pid)) {
    ev.arguments = *args;
    if (!args->empty()) ev.program = std::filesystem::path(args->front());
  }
  ev.kind = is_new ? ProcessEvent::Kind::Spawn : ProcessEvent::Kind::Exit;
  dispatch(ev);
  // A new process produces two events, Spawn and then Exec, with the same time and arguments.
  if (is_new) {
    ev.kind = ProcessEvent::Kind::Exec;
    dispatch(ev);
  }
}

void ProcessWatch::dispatch(const ProcessEvent& e) {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(watch_mu_);
  for (auto& s : subs_) {
    if (s.max_deliveries && s.delivered >= *s.max_deliveries) continue;
    if (!filter_matches(s.filter, e)) continue;
    if (s.last_delivery) {
      // The system clock can be set back; elapsed time then counts as zero rather than negative.
      auto elapsed =
          now > *s.last_delivery ? now - *s.last_delivery : std::chrono::system_clock::duration(0);
      // With a minimum of 100 ms, an event 40 ms after the last delivery is skipped and one after
      // 120 ms goes out. Skipped events neither count as delivered nor restart the interval.
      if (elapsed < s.min_interval.value_or(std::chrono::nanoseconds(0))) continue;
    }
    ++s.delivered;
    s.last_delivery = now;
    WatchDelivery d{s.id, s.max_deliveries, s.filter, s.min_interval, s.origin_capture,
                    e,    std::nullopt,     0};
    if (s.origin_capture) {
      d.origin_failure = s.origin_capture->all_threads
                             ? "owner all-thread capture is unavailable from this backend"
                             : "origin capture requires an exact trace backend";
    }
    enqueue(std::move(d));
  }
}

void ProcessWatch::enqueue(WatchDelivery d) {
  {
    std::lock_guard lk(queue_mu_);
    if (closed_) return;
    // Numbers are given before the overflow check, so dropped deliveries show up as a gap in the
    // sequence.
    d.sequence = next_seq_++;
    queue_.push_back(std::move(d));
    // A full queue loses its oldest entries, so a slow consumer keeps the newest and never blocks
    // the producer.
    while (queue_.size() > kQueueCapacity) {
      queue_.pop_front();
      ++overflow_;
    }
  }
  queue_cv_.notify_all();
}

// Refuses new deliveries and wakes waiting consumers; what is already queued can still be taken.
void ProcessWatch::close() {
  bool was;
  {
    std::lock_guard lk(queue_mu_);
    was = closed_;
    closed_ = true;
  }
  if (!was) queue_cv_.notify_all();
}

std::optional<WatchDelivery> ProcessWatch::next_delivery(
    std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lk(queue_mu_);
  auto ready = [&] { return !queue_.empty() || closed_ || finished_; };
  if (timeout) {
    queue_cv_.wait_for(lk, *timeout, ready);
  } else {
    queue_cv_.wait(lk, ready);
  }
  // An empty queue here means a timeout, a close or the end of the job; finished() tells the last
  // case apart.
  if (queue_.empty()) return std::nullopt;
  auto d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

std::vector<WatchDelivery> ProcessWatch::drain() {
  std::lock_guard lk(queue_mu_);
  std::vector<WatchDelivery> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::uint64_t ProcessWatch::overflow_count() const {
  std::lock_guard lk(queue_mu_);
  return overflow_;
}

bool ProcessWatch::finished() const {
  std::lock_guard lk(queue_mu_);
  return finished_;
}

common::Result<void, common::IoError> start_exact_supervisor() {
  return std::unexpected(
      common::IoError::custom(common::IoKind::Unsupported,
                              "the exact DEBUG_PROCESS supervisor is not available in this build"));
}

}  // namespace ravelproc
