/*
 * Runs one thread that learns which directories matter and calls `notify` with all registrations
 * of a directory when it is due for another look. Registrations and file-system events arrive
 * through the same queue, so the schedule is touched by that thread alone and needs no lock. Each
 * turn waits for a message or the earliest deadline, applies the message, retries missing watches
 * and then sends what is due. Events shorten the wait, while the timer covers directories without
 * a watch.
 */
#include "gc/daemon/gc_service/watch_service.hpp"

#include <algorithm>
#include <system_error>

#include "common/thread_name.hpp"
#include "vantor_api/fswatch.hpp"

namespace dorv::daemon::gc_service {

// The count changes under the channel's mutex, so the receiver's wait condition sees it
// consistently.
WatchChannel::Sender::Sender(std::shared_ptr<WatchChannel> ch) : ch_(std::move(ch)) {
  std::lock_guard lock(ch_->mu_);
  ++ch_->senders_;
}

// Delegates so that the copy is counted as well; `o` must not have been moved from, as its channel
// is then null.
WatchChannel::Sender::Sender(const Sender& o) : Sender(o.ch_) {}

WatchChannel::Sender::~Sender() {
  if (!ch_) return;  // moved from
  std::lock_guard lock(ch_->mu_);
  // Wakes the receiver at once instead of at its deadline. The lock is released before the member
  // `ch_`, so the mutex outlives it.
  if (--ch_->senders_ == 0) ch_->cv_.notify_all();
}

bool WatchChannel::Sender::send(WatchMessage m) const {
  std::lock_guard lock(ch_->mu_);
  ch_->items_.push_back(std::move(m));
  ch_->cv_.notify_all();
  return true;
}

std::pair<std::shared_ptr<WatchChannel>, WatchChannel::Sender> WatchChannel::make() {
  // The sender exists before the caller gets the channel, so a first receive does not find it
  // closed.
  auto ch = std::make_shared<WatchChannel>();
  return {ch, Sender(ch)};
}

std::optional<WatchMessage> WatchChannel::recv_until(Clock::time_point deadline, bool& closed) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_ == 0; });
  // Queued messages are still handed out after the last sender has gone; `closed` waits for an
  // empty queue.
  closed = items_.empty() && senders_ == 0;
  if (items_.empty()) return std::nullopt;
  auto m = std::move(items_.front());
  items_.pop_front();
  return m;
}

fs::path normalize_watch_path(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  // canonical fails for a path that does not exist, which is why the fallbacks do not need the
  // file system to know it.
  if (!ec) return c;
  if (p.is_absolute()) return p;
  auto cwd = fs::current_path(ec);
  return ec ? p : cwd / p;
}

std::optional<std::vector<WatchRegistration>> WatchSchedule::add(const WatchRegistration& r,
                                                                 Clock::time_point now) {
  auto [it, fresh] = dirs_.try_emplace(r.watch_dir);
  // Only a new directory starts the timer; a further registration leaves the current back-off
  // alone.
  if (fresh) it->second.next_check = now + kFirstInterval;
  auto& regs = it->second.registrations;
  if (std::find(regs.begin(), regs.end(), r) != regs.end()) return std::nullopt;
  regs.push_back(r);
  return regs;
}

void WatchSchedule::on_events(const WatchEventBatch& batch, const IsRelevant& relevant,
                              Clock::time_point now) {
  // A batch that names no path cannot be matched, so it counts for all directories.
  bool every = batch.all || batch.paths.empty();
  for (auto& [dir, e] : dirs_) {
    bool hit = every;
    for (const auto& r : e.registrations)
      for (const auto& p : batch.paths)
        if (!hit && relevant(p, r)) hit = true;
    // Each hit moves the moment on: events at 0 and 30 ms give one report at 80 ms. Under unbroken
    // activity `next_check` still brings a report.
    if (hit) e.due = now + kSettle;
  }
}

Clock::time_point WatchSchedule::deadline(Clock::time_point now) const {
  // With no directories there is nothing to wait for but messages; the one-second wake-up is just
  // a finite deadline.
  if (dirs_.empty()) return now + std::chrono::seconds(1);
  auto best = Clock::time_point::max();
  for (const auto& [dir, e] : dirs_) {
    best = std::min(best, e.next_check);
    if (e.due) best = std::min(best, *e.due);
  }
  return best;
}

std::vector<std::vector<WatchRegistration>> WatchSchedule::reports(Clock::time_point now) {
  std::vector<std::vector<WatchRegistration>> out;
  for (auto& [dir, e] : dirs_) {
    if (e.due && *e.due <= now) {
      e.due.reset();
      // Activity starts the back-off again from its shortest step.
      e.interval = kFirstInterval;
    } else if (e.next_check <= now) {
      // Quiet directories go 30, 60, 120, 240, 480 and then 900 seconds, where 960 is cut to the
      // limit.
      e.interval = std::clamp<Clock::duration>(e.interval * 2, kFirstInterval, kLongestInterval);
    } else {
      continue;
    }
    // Counted from `now`, not from the missed moment, so a late wake-up does not cause a burst of
    // reports.
    e.next_check = now + e.interval;
    out.push_back(e.registrations);
  }
  return out;
}

std::vector<std::string> WatchSchedule::unwatched() const {
  std::vector<std::string> out;
  for (const auto& [dir, e] : dirs_)
    if (!e.watching) out.push_back(dir);
  return out;
}

void WatchSchedule::set_watching(const std::string& dir) {
  if (auto it = dirs_.find(dir); it != dirs_.end()) it->second.watching = true;
}

std::optional<Clock::duration> WatchSchedule::interval_of(const std::string& dir) const {
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return std::nullopt;
  return it->second.interval;
}

namespace {

void try_watch(std::optional<vantor_api::fswatch::FsWatcher>& watcher, WatchSchedule& schedule) {
  if (!watcher) return;
  // The loop calls this every turn, so a directory that does not exist yet, or whose watch failed,
  // is tried again later.
  for (const auto& dir : schedule.unwatched()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    if (vantor_api::fswatch::watch_path(*watcher, dir,
                                        vantor_api::fswatch::RecursiveMode::Recursive))
      schedule.set_watching(dir);
  }
}

}  // namespace

void watch_service_loop(std::shared_ptr<WatchChannel> channel,
                        std::optional<WatchChannel::Sender> feed, NotifyGc notify,
                        IsRelevant relevant) {
  std::optional<vantor_api::fswatch::FsWatcher> watcher;
  if (feed) {
    // Copies of the callback share this one sender, which is counted once. The callback only
    // queues; it leaves the schedule to the loop.
    auto sender = std::make_shared<WatchChannel::Sender>(*feed);
    auto made = vantor_api::fswatch::create_watcher(
        [sender](const vantor_api::fswatch::FsWatchEvent& ev) {
          WatchEventBatch b;
          b.all = ev.type == vantor_api::fswatch::FsWatchEvent::Type::Rescan;
          b.paths = ev.paths;
          sender->send(std::move(b));
        },
        0);
    // Without a watcher the schedule alone still produces notifications.
    if (made) watcher.emplace(std::move(*made));
    feed.reset();
  }
  WatchSchedule schedule;
  while (true) {
    bool closed = false;
    auto message = channel->recv_until(schedule.deadline(Clock::now()), closed);
    if (closed) return;
    // Read again, since the wait may have taken minutes.
    auto now = Clock::now();
    if (message) {
      if (auto* r = std::get_if<WatchRegistration>(&*message)) {
        WatchRegistration reg = *r;
        // Different spellings of one directory must end up under one key, and as equal
        // registrations, for the duplicate check to work.
        reg.watch_dir = normalize_watch_path(reg.watch_dir).string();
        if (reg.repo_root) reg.repo_root = normalize_watch_path(*reg.repo_root).string();
        // A new registration is reported at once, along with the others of its directory; a
        // repeated one gives nothing.
        if (auto all = schedule.add(reg, now)) (void)notify(*all);
      } else {
        schedule.on_events(std::get<WatchEventBatch>(*message), relevant, now);
      }
    }
    try_watch(watcher, schedule);
    for (const auto& regs : schedule.reports(Clock::now())) (void)notify(regs);
  }
}

std::pair<std::jthread, WatchChannel::Sender> spawn_watch_service(NotifyGc notify,
                                                                  IsRelevant relevant) {
  auto [channel, sender] = WatchChannel::make();
  WatchChannel::Sender feed(sender);
  // The lambda is mutable so that its captures can really be moved into the loop; in a const one
  // these moves would be copies.
  std::jthread thread([channel = channel, feed = std::optional<WatchChannel::Sender>(feed),
                       notify = std::move(notify), relevant = std::move(relevant)]() mutable {
    common::set_thread_name("dorv-gc-watch-service");
    watch_service_loop(std::move(channel), std::move(feed), std::move(notify), std::move(relevant));
  });
  return {std::move(thread), std::move(sender)};
}

}  // namespace dorv::daemon::gc_service
