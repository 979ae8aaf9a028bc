#pragma once
// The GC service's folder-watch thread "dorv-gc-watch-service": it keeps the directories that
// belong to live work, watches them, and tells the GC service when one should be looked at again:
// 50 ms after activity stops, otherwise on a back-off from 30 s doubling up to 15 minutes.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace dorv::daemon::gc_service {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct WatchRegistration {
  std::string kind;
  std::string watch_dir;
  std::optional<std::string> repo_root;
  friend bool operator==(const WatchRegistration&, const WatchRegistration&) = default;
  friend auto operator<=>(const WatchRegistration&, const WatchRegistration&) = default;
};

// A batch from the file-system watcher: changed paths, or (`all`) a rescan notice or an error.
struct WatchEventBatch {
  std::vector<fs::path> paths;
  bool all = false;
};
using WatchMessage = std::variant<WatchRegistration, WatchEventBatch>;

// The thread's channel: many senders, one receiver; closed once every sender is gone.
class WatchChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<WatchChannel> ch);
    Sender(const Sender& o);
    Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    bool send(WatchMessage m) const;

   private:
    std::shared_ptr<WatchChannel> ch_;
  };
  // A message, nothing at the deadline, or `closed` once no sender is left and nothing queued.
  std::optional<WatchMessage> recv_until(Clock::time_point deadline, bool& closed);
  static std::pair<std::shared_ptr<WatchChannel>, Sender> make();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchMessage> items_;
  int senders_ = 0;
};

// The message kind 4 of the GC service's channel: every registration of one watched directory.
using NotifyGc = std::function<bool(const std::vector<WatchRegistration>&)>;
// Whether a changed path concerns a registration (the GC service's `event_is_relevant`).
using IsRelevant = std::function<bool(const fs::path& changed, const WatchRegistration&)>;

// The canonical path when the file system gives one; else absolute (joined to the current
// directory, unchanged when that cannot be read).
fs::path normalize_watch_path(const fs::path& p);

// The per-directory schedule, apart from threads and watches.
class WatchSchedule {
 public:
  static constexpr auto kFirstInterval = std::chrono::seconds(30);
  static constexpr auto kLongestInterval = std::chrono::seconds(900);
  static constexpr auto kSettle = std::chrono::milliseconds(50);

  // Adds a (normalised) registration; gives the directory's registrations when it is new there.
  std::optional<std::vector<WatchRegistration>> add(const WatchRegistration& r,
                                                    Clock::time_point now);
  void on_events(const WatchEventBatch& batch, const IsRelevant& relevant, Clock::time_point now);
  Clock::time_point deadline(Clock::time_point now) const;
  // The notifications due at `now`, moving each reported directory's schedule on.
  std::vector<std::vector<WatchRegistration>> reports(Clock::time_point now);
  // Directories not watched yet.
  std::vector<std::string> unwatched() const;
  void set_watching(const std::string& dir);
  std::optional<Clock::duration> interval_of(const std::string& dir) const;

 private:
  struct Entry {
    std::vector<WatchRegistration> registrations;
    Clock::duration interval = kFirstInterval;
    Clock::time_point next_check;
    std::optional<Clock::time_point> due;
    bool watching = false;
  };
  std::map<std::string, Entry> dirs_;
};

// The thread body: runs until the channel closes. `feed` is the sender the watcher's callback
// keeps (dropped when no watcher could start).
void watch_service_loop(std::shared_ptr<WatchChannel> channel,
                        std::optional<WatchChannel::Sender> feed, NotifyGc notify,
                        IsRelevant relevant);
// Starts "dorv-gc-watch-service"; registrations go through the returned sender.
std::pair<std::jthread, WatchChannel::Sender> spawn_watch_service(NotifyGc notify,
                                                                  IsRelevant relevant);

}  // namespace dorv::daemon::gc_service
