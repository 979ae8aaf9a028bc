/*
 * Watches files and directories through inotify on one background thread and passes each change to
 * a handler. watch_path sends a request over a channel, wakes the thread through an eventfd and
 * waits for the reply, so the inotify descriptor and the watch maps are touched by that thread
 * alone and need no lock. Kernel watches may be shared between requested paths, which is why
 * events are fanned out by user. Dropping the FsWatcher sends a stop request and, unless this
 * happens on the backend thread itself, waits until the thread is done.
 */
#include "vantor_api/fswatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "common/thread_name.hpp"

namespace vantor_api::fswatch {

namespace stdfs = std::filesystem;

// The lock is held during the callback, so calls come one at a time. After the callback has thrown
// once it is not called again, and the exception does not reach the backend thread.
void SharedEventHandler::handle(const FsWatchEvent& event) {
  std::lock_guard lk(mu_);
  if (poisoned_) return;
  try {
    fn_(event);
  } catch (...) {
    poisoned_ = true;
  }
}

common::Result<std::shared_ptr<WakeupSemaphore>, common::IoError> WakeupSemaphore::create() {
  // Non-blocking, so that drain returns at once when nothing is pending.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return std::unexpected(
        common::IoError::custom(common::IoKind::Other, "failed to create wakeup semaphore"));
  return std::shared_ptr<WakeupSemaphore>(new WakeupSemaphore(fd));
}

WakeupSemaphore::~WakeupSemaphore() {
  ::close(fd_);
}

void WakeupSemaphore::release() {
  uint64_t one = 1;
  // The counter is reset by drain(), so repeated releases stay at one pending wake-up.
  (void)!::write(fd_, &one, sizeof one);
}

// One read takes the whole counter back to zero, however many releases came before.
void WakeupSemaphore::drain() {
  uint64_t v;
  (void)!::read(fd_, &v, sizeof v);
}

namespace {

// IN_ONLYDIR makes adding a watch fail on anything but a directory; a single file is therefore
// watched through its parent.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_EXCL_UNLINK | IN_ONLYDIR;

struct WatchState {
  stdfs::path dir;
  // Set only when one file is watched; events for its siblings in the directory are then skipped.
  std::optional<stdfs::path> file;
  bool recursive = false;
  std::set<int> wds;
};

// inotify returns the same descriptor for the same directory, so watches on "/a" with its subtree
// and on "/a/b" share the one for "/a/b". Each gets an entry, and each gets its own event.
struct WdUser {
  std::string key;
  stdfs::path dir;
};

class Backend {
 public:
  Backend(std::shared_ptr<SharedEventHandler> h, std::shared_ptr<WakeupSemaphore> w,
          std::shared_ptr<detail::Channel<FsWatchRequest>> rq,
          std::shared_ptr<detail::Channel<WatchReply>> rp, int ino)
      : handler_(std::move(h)),
        wakeup_(std::move(w)),
        requests_(std::move(rq)),
        replies_(std::move(rp)),
        ino_(ino) {}

  // Waiting requests are served before the thread sleeps, and each WatchRequest gets one reply, in
  // order. Draining comes before the next try_recv, so a request sent ahead of its release is not
  // overlooked. The 100 ms limit lets the loop notice a vanished sender without a wake-up.
  void run() {
    for (;;) {
      auto req = requests_->try_recv();
      if (!req) {
        if (requests_->sender_gone_now()) return stop();
        pollfd p[2] = {{wakeup_->fd(), POLLIN, 0}, {ino_, POLLIN, 0}};
        ::poll(p, 2, 100);
        if (p[0].revents & POLLIN) wakeup_->drain();
        if (p[1].revents & POLLIN) read_events();
        continue;
      }
      if (std::holds_alternative<StopRequest>(*req)) return stop();
      auto& w = std::get<WatchRequest>(*req);
      (void)replies_->send(add_watch(w.path, w.mode));
    }
  }

 private:
  void emit_change(const stdfs::path& p, ChangeKind k, uint8_t detail) {
    FsWatchEvent e;
    e.type = FsWatchEvent::Type::Change;
    e.paths = {p};
    e.kind = k;
    e.detail = detail;
    handler_->handle(e);
  }
  void emit_rescan(const stdfs::path& dir, bool failed) {
    FsWatchEvent e;
    e.type = FsWatchEvent::Type::Rescan;
    e.paths = {dir};
    e.read_failed = failed;
    handler_->handle(e);
  }

  bool add_wd(const std::string& key, WatchState& w, const stdfs::path& dir) {
    int wd = ::inotify_add_watch(ino_, dir.c_str(), kMask);
    if (wd < 0) return false;
    w.wds.insert(wd);
    auto& users = wd_users_[wd];
    for (auto& u : users)
      if (u.key == key) return true;
    users.push_back({key, dir});
    return true;
  }

  // Adds watches below `dir`; with `announce`, entries found there are reported as created,
  // since they may have appeared before the watch existed.
  void add_tree(const std::string& key, WatchState& w, const stdfs::path& dir, bool announce) {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(
             dir, stdfs::directory_options::skip_permission_denied, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (announce) emit_change(it->path(), ChangeKind::Created, 2);
      // The watch is placed before the iterator enters the folder, so an entry created meanwhile
      // is found by the listing, by the watch or by both. Linked folders are neither watched nor
      // entered, which avoids loops.
      if (it->is_directory(ec) && !it->is_symlink(ec)) add_wd(key, w, it->path());
    }
  }

  void drop_watch(const std::string& key) {
    auto it = watches_.find(key);
    if (it == watches_.end()) return;
    for (int wd : it->second.wds) {
      auto& users = wd_users_[wd];
      std::erase_if(users, [&](const WdUser& u) { return u.key == key; });
      // The kernel watch goes only with its last user, since other watched paths may still depend
      // on it.
      if (users.empty()) {
        ::inotify_rm_watch(ino_, wd);
        wd_users_.erase(wd);
      }
    }
    watches_.erase(it);
  }

  WatchReply add_watch(const stdfs::path& p, RecursiveMode mode) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
      return std::unexpected(
          common::IoError::custom(common::IoKind::InvalidInput,
                                  "watch path is neither a file nor a directory: " + p.string()));
    bool is_dir = S_ISDIR(st.st_mode);
    WatchState w;
    if (is_dir) {
      w.dir = p;
    } else {
      // A bare name has no parent path, and a root is its own parent.
      if (!p.has_parent_path() || p.parent_path() == p)
        return std::unexpected(common::IoError::custom(
            common::IoKind::InvalidInput, "watch path has no parent directory: " + p.string()));
      w.dir = p.parent_path();
      w.file = p;
    }
    w.recursive = is_dir && mode == RecursiveMode::Recursive;
    // The path text is the key, so different spellings of one directory count as separate watches.
    std::string key = p.string();
    // A second watch of the same path replaces the first rather than doubling every event.
    drop_watch(key);
    auto [it, _] = watches_.emplace(key, std::move(w));
    WatchState& ws = it->second;
    if (!add_wd(key, ws, ws.dir)) {
      // Nothing was registered for the new entry yet, so erasing it is the whole clean-up.
      watches_.erase(it);
      if (!is_dir)
        return std::unexpected(common::IoError::custom(
            common::IoKind::Other,
            "watching a single file requires opening its parent directory, which "
            "failed: " +
                p.string()));
      return std::unexpected(common::IoError::custom(
          common::IoKind::NotFound, "could not open directory to watch: " + p.string()));
    }
    // Runs after the top directory is watched, so entries added during the listing still raise
    // events. Nothing is announced, as what is already there is not a change.
    if (ws.recursive) add_tree(key, ws, ws.dir, false);
    return p;
  }

  void read_events() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(ino_, buf, sizeof buf);
      // The descriptor does not block, so an emptied queue ends the loop with an error result.
      if (n <= 0) return;
      for (char* ptr = buf; ptr < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(ptr);
        // Records vary in size: len counts the name with its padding and is 0 when there is no
        // name.
        ptr += sizeof(inotify_event) + ev->len;
        handle_event(*ev);
      }
    }
  }

  void handle_event(const inotify_event& ev) {
    // Tested first because an overflow event belongs to no descriptor. Events were lost for
    // unknown directories, so every watch is told to rescan.
    if (ev.mask & IN_Q_OVERFLOW) {
      for (auto& [key, w] : watches_) emit_rescan(w.dir, false);
      return;
    }
    // The kernel sends this after a watch is removed, by request or because its directory is gone.
    // After drop_watch the entry has normally been erased already, and the lookup finds nothing.
    if (ev.mask & IN_IGNORED) {
      auto it = wd_users_.find(ev.wd);
      if (it == wd_users_.end()) return;
      for (auto& u : it->second)
        if (auto w = watches_.find(u.key); w != watches_.end()) w->second.wds.erase(ev.wd);
      wd_users_.erase(it);
      return;
    }
    auto it = wd_users_.find(ev.wd);
    // Events about the watched directory itself carry no name and are ignored.
    if (it == wd_users_.end() || ev.len == 0) return;
    std::string name(ev.name);
    // add_wd below may add to wd_users_ during this loop, hence the copy.
    auto users = it->second;  // handlers may not change the map, but new subtrees might
    for (const auto& u : users) {
      auto wit = watches_.find(u.key);
      if (wit == watches_.end()) continue;
      WatchState& w = wit->second;
      stdfs::path joined = u.dir / name;
      if (w.file && joined != *w.file) continue;
      if (ev.mask & IN_CREATE) emit_change(joined, ChangeKind::Created, 2);
      if (ev.mask & IN_DELETE) emit_change(joined, ChangeKind::Removed, 2);
      if (ev.mask & (IN_MODIFY | IN_ATTRIB)) emit_change(joined, ChangeKind::Modified, 0);
      // A move within watched folders arrives as two events with one path each: detail 1 for the
      // old name, 0 for the new.
      if (ev.mask & IN_MOVED_FROM) emit_change(joined, ChangeKind::Renamed, 1);
      if (ev.mask & IN_MOVED_TO) emit_change(joined, ChangeKind::Renamed, 0);
      // A new folder may already have contents by the time it is watched. If "a/b" is made
      // quickly, only "a" raises an event, and add_tree finds and reports "b".
      if (w.recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
        add_wd(u.key, w, joined);
        add_tree(u.key, w, joined, true);
      }
    }
  }

  // Runs on the backend thread as the last step of run, so the handler is not called afterwards.
  void stop() {
    for (auto& [wd, users] : wd_users_) ::inotify_rm_watch(ino_, wd);
    wd_users_.clear();
    watches_.clear();
    ::close(ino_);
    requests_->close_receiver();
    replies_->close_sender();
  }

  std::shared_ptr<SharedEventHandler> handler_;
  std::shared_ptr<WakeupSemaphore> wakeup_;
  std::shared_ptr<detail::Channel<FsWatchRequest>> requests_;
  std::shared_ptr<detail::Channel<WatchReply>> replies_;
  int ino_;
  std::map<std::string, WatchState> watches_;
  std::map<int, std::vector<WdUser>> wd_users_;
};

}  // namespace

common::Result<FsWatcher, common::IoError> spawn_watcher(
    std::shared_ptr<SharedEventHandler> handler, std::shared_ptr<WakeupSemaphore> wakeup) {
  // Must not block, because read_events reads until the call fails.
  int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino < 0) return std::unexpected(common::IoError::from_errno(errno));
  FsWatcher w;
  w.requests_ = std::make_shared<detail::Channel<FsWatchRequest>>();
  w.replies_ = std::make_shared<detail::Channel<WatchReply>>();
  w.wakeup_ = wakeup;
  w.ended_promise_ = std::make_shared<std::promise<void>>();
  w.ended_ = w.ended_promise_->get_future().share();
  auto backend = std::make_shared<Backend>(std::move(handler), std::move(wakeup), w.requests_,
                                           w.replies_, ino);
  try {
    std::thread t([backend, done = w.ended_promise_] {
      common::set_thread_name("vantor-api fs-watch (windows)");
      backend->run();
      done->set_value();
    });
    w.backend_id_ = t.get_id();
    // The watcher stops it and waits for `ended_` instead of a join, because a watcher dropped
    // from its own handler runs on this thread and could not join it.
    t.detach();
  } catch (const std::system_error& e) {
    ::close(ino);
    return std::unexpected(common::IoError::from_errno(e.code().value()));
  }
  return w;
}

common::Result<FsWatcher, common::IoError> new_watcher(
    std::function<void(const FsWatchEvent&)> handler) {
  auto sem = WakeupSemaphore::create();
  if (!sem) return std::unexpected(sem.error());
  return spawn_watcher(std::make_shared<SharedEventHandler>(std::move(handler)), *sem);
}

common::Result<FsWatcher, common::IoError> create_watcher(
    std::function<void(const FsWatchEvent&)> sink, std::uint32_t mode) {
  auto handler = std::make_shared<SharedEventHandler>(std::move(sink), mode);
  auto sem = WakeupSemaphore::create();
  if (!sem)
    return std::unexpected(
        common::IoError::custom(common::IoKind::Other, "failed to create wakeup semaphore"));
  // The semaphore goes to the backend alone: when it cannot start, the last reference is dropped
  // and the descriptor closed before its error comes back.
  return spawn_watcher(std::move(handler), std::move(*sem));
}

// The request is sent before the channel closes, and the release ends the poll early. On the
// backend thread the wait is left out, since that same thread has to fulfil the promise.
// Elsewhere, the handler is no longer running once this returns.
FsWatcher::~FsWatcher() {
  if (!requests_) return;
  (void)requests_->send(StopRequest{});
  requests_->close_sender();
  wakeup_->release();
  if (std::this_thread::get_id() != backend_id_) ended_.wait();
}

// Blocks until the backend answers, so it must not be called from the event handler, which runs on
// that thread and would wait for itself. Replies carry no request number, so calls on one watcher
// have to come one after another.
common::Result<void, common::IoError> watch_path(FsWatcher& watcher, const stdfs::path& path,
                                                 RecursiveMode mode) {
  std::error_code ec;
  // A relative path is fixed to the current directory now, and events then carry absolute paths.
  stdfs::path abs = stdfs::absolute(path, ec);
  if (ec) return std::unexpected(common::IoError::from_errno(ec.value()));
  struct stat st;
  // Turns bad paths away without involving the backend, which repeats the test because the path
  // can change before the request is handled.
  if (::stat(abs.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidInput,
                                "watch path is neither a file nor a directory: " + abs.string()));
  if (!watcher.requests_->send(WatchRequest{abs, mode}))
    return std::unexpected(
        common::IoError::custom(common::IoKind::Other, "fs-watch backend disconnected"));
  // Comes after the send, so the woken thread finds the request in the channel.
  watcher.wakeup_->release();
  auto reply = watcher.replies_->recv();
  if (!reply)
    return std::unexpected(
        common::IoError::custom(common::IoKind::Other, "fs-watch backend disconnected"));
  if (!*reply) return std::unexpected(reply->error());
  // The backend echoes the path on success; another path means the reply answers a different
  // request.
  if (**reply != abs)
    return std::unexpected(common::IoError::custom(
        common::IoKind::Other,
        "expected acknowledgement for " + abs.string() + " but got " + (*reply)->string()));
  return {};
}

}  // namespace vantor_api::fswatch
