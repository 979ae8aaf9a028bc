/*
 * Watches a process tree from a background thread and warns when one thread keeps burning CPU
 * while its process writes almost nothing. At each interval sample_wedge_tree compares /proc
 * counters with those saved from the previous pass, and WedgeStreak::observe turns successive
 * samples into at most one report per streak. The sampler memory and the streak are locals of the
 * thread, so they need no lock; the mutex and condition variable serve only the stoppable wait.
 * Destroying the handle stops and joins the thread.
 */
#include "runner/runner/wedge_watchdog.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fmt/core.h>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "common/thread_name.hpp"
#include "entry/ctrlc_forensics.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "runner/session/pty_pump.hpp"

using namespace dorv::hold_lines;

namespace dorv::runner {
namespace {

// User time of a /proc stat line in 100-nanosecond units.
std::optional<std::uint64_t> user_time_of(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may itself hold spaces or parentheses, so fields are counted from the last
  // ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command: state is field 3; utime is field 14.
  std::size_t pos = close + 2;
  // Each turn steps over one space, so eleven turns lead from field 3 to the start of field 14.
  for (int field = 3; field < 14; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  std::uint64_t ticks = 0;
  for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos)
    ticks = ticks * 10 + static_cast<std::uint64_t>(line[pos] - '0');
  static const long hz = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks per second a tick is 100,000 units, so 5 ticks give 500,000 units, or 50 ms. 100
  // is also assumed when sysconf gives no usable rate.
  return ticks * (10'000'000ull / static_cast<std::uint64_t>(hz > 0 ? hz : 100));
}

// Reads wchar, the bytes handed to write calls, which includes writes to terminals and pipes and
// not just to disk. Nothing is returned when the file cannot be read.
std::optional<std::uint64_t> written_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return std::nullopt;
}

// Empty when the task directory cannot be opened, for instance because the process has ended.
std::vector<std::uint32_t> threads_of(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (auto* e = ::readdir(d.get()))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(std::stoul(e->d_name));
  return out;
}

// Lists the root and its descendants from one reading of the process table. The root is included
// even when the table does not show it.
std::vector<std::uint32_t> tree_of(std::uint32_t root) {
  const auto table = ctrlc_forensics::read_process_table();
  std::multimap<std::uint32_t, std::uint32_t> children;
  bool found = false;
  for (const auto& p : table) {
    children.emplace(p.parent_pid, p.pid);
    found = found || p.pid == root;
  }
  std::vector<std::uint32_t> tree{root};
  if (!found) return tree;
  std::set<std::uint32_t> seen{root};
  std::vector<std::uint32_t> stack{root};
  while (!stack.empty()) {
    const auto p = stack.back();
    stack.pop_back();
    auto [b, e] = children.equal_range(p);
    std::vector<std::uint32_t> kids;
    for (auto it = b; it != e; ++it) kids.push_back(it->second);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      // A pid is taken once only, so parent links that form a cycle cannot keep the walk going.
      if (!seen.insert(*it).second) continue;
      tree.push_back(*it);
      stack.push_back(*it);
    }
  }
  return tree;
}

}  // namespace

// Works in two steps to keep an idle tree cheap: process totals first, and single threads only if
// some process looks busy. The memory is replaced at the end of each call, so figures cover the
// time since the previous call.
WedgeSample sample_wedge_tree(WedgeSamplerMemory& m, std::uint32_t root_pid, double busy_fraction) {
  const auto now = std::chrono::steady_clock::now();
  const auto tree = tree_of(root_pid);
  std::map<std::uint32_t, std::uint64_t> user;
  for (auto pid : tree)
    if (auto u = user_time_of("/proc/" + std::to_string(pid) + "/stat")) user[pid] = *u;
  const std::optional<std::chrono::nanoseconds> elapsed =
      m.previous
          ? std::optional(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *m.previous))
          : std::nullopt;
  // Stays true when there is nothing to compare with, so the first call also records thread times
  // as a baseline.
  bool busy = true;
  if (m.previous && !m.process_user.empty() && !user.empty() && elapsed &&
      elapsed->count() >= 100) {
    // Elapsed time in the 100-nanosecond units of the counters: over 5 s that is 50,000,000, so a
    // busy_fraction of 0.5 would need 25,000,000 units of user time.
    const double units = static_cast<double>(elapsed->count()) / 100.0;
    busy = false;
    for (const auto& [pid, u] : user) {
      auto it = m.process_user.find(pid);
      // A process without an earlier figure cannot be judged, so it counts as busy and its threads
      // are read.
      if (it == m.process_user.end()) {
        busy = true;
        break;
      }
      // A counter can be lower than before if the pid now belongs to another process; this avoids
      // an unsigned wrap.
      const std::uint64_t d = u > it->second ? u - it->second : 0;
      if (static_cast<double>(d) >= busy_fraction * units) {
        busy = true;
        break;
      }
    }
  }
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> threads;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> hot;
  std::uint64_t hot_delta = 0;
  if (busy) {
    for (auto pid : tree) {
      for (auto tid : threads_of(pid)) {
        auto u =
            user_time_of("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
        if (!u) continue;
        threads[{pid, tid}] = *u;
        auto prev = m.thread_user.find({pid, tid});
        // A thread seen for the first time only leaves a baseline. After a calm pass this holds
        // for all threads, so the next busy pass gives no elapsed time and observe ignores it.
        if (prev == m.thread_user.end()) continue;
        const std::uint64_t d = *u > prev->second ? *u - prev->second : 0;
        if (!hot || d > hot_delta) {
          hot = std::pair{pid, tid};
          hot_delta = d;
        }
      }
    }
  }
  std::map<std::uint32_t, std::uint64_t> written;
  for (auto pid : tree)
    if (auto w = written_of(pid)) written[pid] = *w;

  WedgeSample s;
  if (busy && m.previous && hot) {
    // Only the hot thread's own process is compared, so output from other processes in the tree
    // does not hide a spinning one.
    const auto prev = m.process_written.find(hot->first);
    const auto now_w = written.find(hot->first);
    if (prev != m.process_written.end() && now_w != written.end() && now_w->second > prev->second)
      s.written_bytes = now_w->second - prev->second;
    s.cpu = std::chrono::nanoseconds(hot_delta * 100);
    s.elapsed = elapsed;
    s.hot_pid = hot->first;
    s.hot_tid = hot->second;
  } else if (!busy && m.previous) {
    // An idle tree still reports its elapsed time, without which observe would skip the sample and
    // leave the streak standing.
    s.elapsed = elapsed;
    s.hot_pid = root_pid;
  }
  // Thread times are dropped after a calm pass; kept, they would later be measured over a longer
  // span than the elapsed time.
  m.thread_user = busy ? std::move(threads) : decltype(threads){};
  m.process_written = std::move(written);
  m.process_user = std::move(user);
  m.previous = now;
  return s;
}

std::optional<WedgeStreak::Report> WedgeStreak::observe(const WedgeSample& s,
                                                        const WedgeWatchdogSettings& settings,
                                                        std::uint32_t root_pid,
                                                        std::string_view program) {
  if (!s.elapsed) return std::nullopt;
  const double secs = std::chrono::duration<double>(*s.elapsed).count();
  // CPU time over wall time for one thread: 4.9 s within 5 s gives 0.98.
  const double share = secs > 0 ? std::chrono::duration<double>(s.cpu).count() / secs : 0.0;
  enum { Calm, Suspect, Wedged } level;
  // Tested before the CPU share, so a thread that is hot but still writing ends the streak.
  if (s.written_bytes > settings.write_allowance) {
    count_ = 0;
    hot_time_ = {};
    level = Calm;
  } else if (share >= settings.hot_fraction) {
    if (count_ != UINT32_MAX) ++count_;
    hot_time_ += *s.elapsed;
    // With hot_samples at 3, the first two hot samples are Suspect and the third is Wedged.
    level = count_ < settings.hot_samples ? Suspect : Wedged;
  } else {
    count_ = 0;
    hot_time_ = {};
    level = Calm;
  }
  // Only a calm sample re-arms the report, so a lasting streak warns once and a later one can warn
  // again.
  if (level == Calm) reported_ = false;
  if (level != Wedged || reported_) return std::nullopt;
  reported_ = true;
  const double pct = share * 100.0;
  const auto streak = std::chrono::duration_cast<std::chrono::seconds>(hot_time_).count();
  Report r;
  r.warning = fmt::format(
      "dorv: WARNING \u2014 {0} TUI appears wedged (1 thread at {1:.0f}% CPU, no console output "
      "for {2}s). The session may still be working underneath. Consider restarting the TUI: "
      "Ctrl+C, then `dorv -c` (or `dorv --resume`) to reconnect the {0} session.",
      program, pct, streak);
  r.trace = fmt::format(
      "wedge-watchdog: WEDGED root_pid={} hot_pid={} hot_tid={} user_pct={:.1f} "
      "io_write_delta_bytes={} streak_secs={} tick={}ms",
      root_pid, s.hot_pid, s.hot_tid, pct, s.written_bytes, streak, settings.interval.count());
  return r;
}

WedgeWatchdogHandle::WedgeWatchdogHandle(std::uint32_t root_pid, std::string program,
                                         WedgeWatchdogSettings settings) {
  // The thread uses this, mu_ and cv_, so it is started in the body, after the members are built,
  // and the handle must stay at its address while it runs.
  thread_ =
      std::jthread([this, root_pid, program = std::move(program), settings](std::stop_token stop) {
        common::set_thread_name("dorv-wedge-watchdog");
        WedgeSamplerMemory memory;
        WedgeStreak streak;
        while (true) {
          {
            std::unique_lock lk(mu_);
            // Returns true only on a stop request, which ends the thread; a timeout gives false
            // and leads to a sample. The first sample therefore comes one interval after the
            // start, and the lock is released before sampling.
            if (cv_.wait_for(lk, stop, settings.interval, [&] { return stop.stop_requested(); }))
              return;
          }
          const WedgeSample s = sample_wedge_tree(memory, root_pid, settings.busy_fraction);
          if (auto report = streak.observe(s, settings, root_pid, program)) {
            eprint_or_hold_line(report->warning);
            session::trace_line(report->trace);
          }
        }
      });
}

// Joins explicitly before any member is destroyed, since the thread may still be using the mutex
// and condition variable. A sample in progress is waited for.
WedgeWatchdogHandle::~WedgeWatchdogHandle() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// Without a pid no thread is started and the result is null.
std::unique_ptr<WedgeWatchdogHandle> start_wedge_watchdog(std::optional<std::uint32_t> root_pid,
                                                          std::string program,
                                                          WedgeWatchdogSettings settings) {
  if (!root_pid) return nullptr;
  return std::make_unique<WedgeWatchdogHandle>(*root_pid, std::move(program), settings);
}

}  // namespace dorv::runner
