/*
 * Changes real files in a temporary directory and checks which events a watcher hands to its
 * handler. WatchFs gives each test a fresh tree, and Recorder collects the events under a mutex
 * and wakes tests that wait for a given path and kind. An expected event is waited for with a time
 * limit; an unwanted one is ruled out by a short pause, or by waiting for a later event, and then
 * a count. The last test limits its own process's descriptors and so runs in a child.
 */
#include "vantor_api/fswatch.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

using namespace vantor_api;
using namespace vantor_api::fswatch;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// The handler captures `this`, so a Recorder must outlive the watcher that calls it. The tests
// declare it before the watcher, which is then destroyed first.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FsWatchEvent> events;
  std::function<void(const FsWatchEvent&)> handler() {
    return [this](const FsWatchEvent& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // Waits until an event for `p` of `kind` came, or the time is up.
  bool wait_for(const stdfs::path& p, ChangeKind kind, std::chrono::milliseconds t = 3s) {
    std::unique_lock lk(mu);
    // The predicate is tested before blocking, so an event that arrived before this call counts at
    // once.
    return cv.wait_for(lk, t, [&] { return count_locked(p, kind) > 0; });
  }
  size_t count(const stdfs::path& p, ChangeKind kind) {
    std::lock_guard lk(mu);
    return count_locked(p, kind);
  }
  // The caller must hold `mu`. It is not recursive, so the predicate in wait_for could not call
  // count() without deadlocking. A Rescan is never counted, because the type is checked before the
  // path.
  size_t count_locked(const stdfs::path& p, ChangeKind kind) {
    size_t n = 0;
    for (auto& e : events)
      if (e.type == FsWatchEvent::Type::Change && e.kind == kind && e.paths.at(0) == p) ++n;
    return n;
  }
  size_t total() {
    std::lock_guard lk(mu);
    return events.size();
  }
};

struct WatchFs : ::testing::Test {
  stdfs::path root;
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantor-watch-test-XXXXXX";
    root = mkdtemp(tmpl);
    // Made before any watch exists, so its creation is not among the recorded events.
    stdfs::create_directories(root / "sub");
  }
  void TearDown() override { stdfs::remove_all(root); }
  // The temporary stream is flushed and closed at the end of the statement, so the text has
  // reached the file when this returns. An existing file is truncated first.
  void write(const stdfs::path& p, const char* text = "x") { std::ofstream(p) << text; }
};

}  // namespace

TEST_F(WatchFs, RecursiveAndNonRecursive) {
  Recorder rec;
  auto w = new_watcher(rec.handler());
  ASSERT_TRUE(w);
  ASSERT_TRUE(watch_path(*w, root, RecursiveMode::Recursive));
  write(root / "sub" / "deep");
  EXPECT_TRUE(rec.wait_for(root / "sub" / "deep", ChangeKind::Created));
  // A folder made after the watch is watched too.
  stdfs::create_directories(root / "late");
  ASSERT_TRUE(rec.wait_for(root / "late", ChangeKind::Created));
  write(root / "late" / "f");
  EXPECT_TRUE(rec.wait_for(root / "late" / "f", ChangeKind::Created));

  Recorder flat;
  auto w2 = new_watcher(flat.handler());
  ASSERT_TRUE(watch_path(*w2, root, RecursiveMode::NonRecursive));
  // The unwanted write goes first. Once the event for `top` has arrived, one for `ignored` should
  // already have been recorded.
  write(root / "sub" / "ignored");
  write(root / "top");
  EXPECT_TRUE(flat.wait_for(root / "top", ChangeKind::Created));
  EXPECT_EQ(flat.count(root / "sub" / "ignored", ChangeKind::Created), 0u);
}

TEST_F(WatchFs, SingleFileAndRenames) {
  write(root / "watched");
  write(root / "other");
  Recorder rec;
  auto w = new_watcher(rec.handler());
  ASSERT_TRUE(watch_path(*w, root / "watched", RecursiveMode::Recursive));
  // The sibling changes before the watched file does, so a leaked event for it would be in the
  // list that the final loop checks.
  write(root / "other", "changed");
  write(root / "watched", "changed");
  ASSERT_TRUE(rec.wait_for(root / "watched", ChangeKind::Modified));
  stdfs::rename(root / "watched", root / "moved");
  ASSERT_TRUE(rec.wait_for(root / "watched", ChangeKind::Renamed));
  std::this_thread::sleep_for(100ms);
  // The watcher is still alive and may append, so the list is walked under the lock.
  std::lock_guard lk(rec.mu);
  for (auto& e : rec.events) {
    EXPECT_EQ(e.paths.at(0), root / "watched");
    if (e.kind == ChangeKind::Renamed) {
      EXPECT_EQ(e.detail, 1);  // the old name
    }
  }
}

TEST_F(WatchFs, ErrorsAndRelativePaths) {
  Recorder rec;
  auto w = new_watcher(rec.handler());
  auto missing = watch_path(*w, root / "nope", RecursiveMode::Recursive);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "watch path is neither a file nor a directory: " + (root / "nope").string());
  EXPECT_EQ(missing.error().kind, common::IoKind::InvalidInput);

  // The relative path has to be resolved when the watch is made: the old directory is back before
  // the write, yet the event must carry the full path. Restoring it ahead of the assertion also
  // keeps a failure from leaving the process in a folder that TearDown removes.
  auto cwd = stdfs::current_path();
  stdfs::current_path(root);
  auto rel = watch_path(*w, "sub", RecursiveMode::NonRecursive);
  stdfs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  write(root / "sub" / "r");
  EXPECT_TRUE(rec.wait_for(root / "sub" / "r", ChangeKind::Created));
}

TEST_F(WatchFs, SecondWatchOfSamePathDoesNotDoubleEvents) {
  Recorder rec;
  auto w = new_watcher(rec.handler());
  ASSERT_TRUE(watch_path(*w, root, RecursiveMode::NonRecursive));
  ASSERT_TRUE(watch_path(*w, root, RecursiveMode::NonRecursive));
  write(root / "once");
  ASSERT_TRUE(rec.wait_for(root / "once", ChangeKind::Created));
  // Gives a duplicate time to arrive; the wait above ends at the first event.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.count(root / "once", ChangeKind::Created), 1u);
}

TEST_F(WatchFs, DroppedWatcherDeliversNothingMore) {
  Recorder rec;
  {
    auto w = new_watcher(rec.handler());
    ASSERT_TRUE(watch_path(*w, root, RecursiveMode::Recursive));
    write(root / "before");
    ASSERT_TRUE(rec.wait_for(root / "before", ChangeKind::Created));
  }
  // Read after the watcher is destroyed, since one write can give several events and all those
  // delivered until then belong to the baseline.
  size_t seen = rec.total();
  write(root / "after");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.total(), seen);
}

TEST_F(WatchFs, ThrowingHandlerIsCutOff) {
  std::atomic<int> calls{0};
  auto w = new_watcher([&](const FsWatchEvent&) {
    ++calls;
    throw std::runtime_error("handler failed");
  });
  ASSERT_TRUE(watch_path(*w, root, RecursiveMode::Recursive));
  write(root / "a");
  // A second file gives the watcher a reason to call again after the throw; the count must still
  // be 1.
  write(root / "b");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(WatchFs, OverflowGivesOneRescanThenEventsResume) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open_gate = false;
  Recorder rec;
  auto inner = rec.handler();
  auto w = new_watcher([&](const FsWatchEvent& e) {
    {
      // The first event holds the backend up, so the kernel's queue overflows behind it.
      std::unique_lock lk(gate_mu);
      gate_cv.wait(lk, [&] { return open_gate; });
    }
    inner(e);
  });
  ASSERT_TRUE(watch_path(*w, root, RecursiveMode::NonRecursive));
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  // Stays in force if the limit file cannot be opened, because reading from a failed stream leaves
  // the variable alone.
  int max_events = 16384;
  limit >> max_events;
  write(root / "first");
  // Lets the first event reach the handler and block there before the flood begins.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < max_events + 100; ++i) {
    // `sub/..` leads back to root, so each file appears directly in the watched folder. With a
    // limit of 16384 the loop makes 16484 files, more than the queue can hold while the handler is
    // blocked.
    std::ofstream f(root / "sub" / ".." / ("f" + std::to_string(i)));
  }
  {
    std::lock_guard lk(gate_mu);
    open_gate = true;
  }
  gate_cv.notify_all();
  auto rescans = [&] {
    std::lock_guard lk(rec.mu);
    size_t n = 0;
    for (auto& e : rec.events)
      if (e.type == FsWatchEvent::Type::Rescan) {
        ++n;
        EXPECT_FALSE(e.read_failed);
        EXPECT_EQ(e.paths.at(0), root);
      }
    return n;
  };
  // Polls for up to 300 × 20 ms, about 6 s, and stops at the first rescan.
  for (int i = 0; i < 300 && rescans() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rescans(), 1u);
  write(root / "after-overflow");
  EXPECT_TRUE(rec.wait_for(root / "after-overflow", ChangeKind::Created));
}

TEST_F(WatchFs, CreatedWatcherDeliversToItsSink) {
  Recorder rec;
  auto w = create_watcher(rec.handler(), 1);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(watch_path(*w, root, RecursiveMode::Recursive));
  write(root / "sub" / "f");
  EXPECT_TRUE(rec.wait_for(root / "sub" / "f", ChangeKind::Created));
}

// Runs in a re-executed child (descriptor limits are per process): with every descriptor taken
// the semaphore fails; with one free the semaphore takes it, the backend's inotify instance fails,
// and the semaphore's descriptor is free again afterwards.
TEST(CreateWatcher, FailuresReportTheirCauseAndLeakNoDescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    // Lowering the limit to 64 keeps the loop that uses up the descriptors short. Each step that
    // fails exits with its own code, so the status tells which one it was.
    rlimit rl{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(10);
    int last = -1;
    while (true) {
      int fd = ::dup(0);
      if (fd < 0) break;
      last = fd;
    }
    if (last < 0) std::_Exit(11);
    auto none = create_watcher([](const FsWatchEvent&) {}, 1);
    if (none || none.error().kind != common::IoKind::Other ||
        none.error().message() != "failed to create wakeup semaphore")
      std::_Exit(12);
    ::close(last);
    auto no_backend = create_watcher([](const FsWatchEvent&) {}, 1);
    if (no_backend || no_backend.error().code != EMFILE) std::_Exit(13);
    // Succeeds only if the one slot freed above is free again after the failed call.
    int again = ::dup(0);
    if (again < 0) std::_Exit(14);  // the semaphore kept the descriptor
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}
