#pragma once
// The wedge watchdog: while the agent runs in the foreground, samples its process tree and warns
// the user once when one thread has spun at full CPU for a while without the agent writing
// anything (a frozen terminal interface). It never kills anything.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace dorv::runner {

struct WedgeWatchdogSettings {
  std::chrono::milliseconds interval{10000};
  double hot_fraction = 0.9;
  std::uint64_t write_allowance = 4096;  // bytes per sample
  std::uint32_t hot_samples = 9;
  // Below this share of the elapsed time for every process, the tree is idle and its threads are
  // not scanned.
  double busy_fraction = 0.8;
};

// Times are in 100-nanosecond units, as the records of the platform keep them.
struct WedgeSamplerMemory {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> thread_user;
  std::map<std::uint32_t, std::uint64_t> process_written;
  std::map<std::uint32_t, std::uint64_t> process_user;
  std::optional<std::chrono::steady_clock::time_point> previous;
};

struct WedgeSample {
  std::uint64_t written_bytes = 0;
  std::chrono::nanoseconds cpu{0};
  std::optional<std::chrono::nanoseconds> elapsed;  // absent: an empty sample
  std::uint32_t hot_pid = 0;
  std::uint32_t hot_tid = 0;
};

WedgeSample sample_wedge_tree(WedgeSamplerMemory& memory, std::uint32_t root_pid,
                              double busy_fraction = 0.8);

// The streak logic over samples; gives the two report lines (user warning, trace) once per
// wedged streak.
class WedgeStreak {
 public:
  struct Report {
    std::string warning;
    std::string trace;
  };
  std::optional<Report> observe(const WedgeSample& s, const WedgeWatchdogSettings& settings,
                                std::uint32_t root_pid, std::string_view program);

 private:
  std::uint32_t count_ = 0;
  std::chrono::nanoseconds hot_time_{0};
  bool reported_ = false;
};

class WedgeWatchdogHandle {
 public:
  WedgeWatchdogHandle() = default;
  WedgeWatchdogHandle(std::uint32_t root_pid, std::string program, WedgeWatchdogSettings s);
  ~WedgeWatchdogHandle();  // stops and joins
  WedgeWatchdogHandle(WedgeWatchdogHandle&&) = delete;
  bool running() const { return thread_.joinable(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// Nothing starts without a root process id.
std::unique_ptr<WedgeWatchdogHandle> start_wedge_watchdog(std::optional<std::uint32_t> root_pid,
                                                          std::string program,
                                                          WedgeWatchdogSettings settings = {});

}  // namespace dorv::runner
