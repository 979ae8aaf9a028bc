/*
 * Watches the CPU load of a process tree and turns long stretches of high load into short-lived
 * toasts. A sampler thread reads /proc, passes each sample through a state machine that decides
 * when an episode starts, continues or ends, and builds toasts from the result for the caller's
 * sink. The state machine and the text builders keep no state of their own: the thread owns the
 * sampler and the episode state and passes them along. The thread and its owner share just a stop
 * flag, a condition variable and a promise, which let the owner stop waiting for a slow sample.
 */
#include "entry/cpu_banner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "common/decimal.hpp"
#include "common/read_file.hpp"
#include "common/thread_name.hpp"

namespace dorv::cpu_banner {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

float threshold(std::uint64_t cores) {
  // A fifth of all cores, but at least half of one: 2 cores give 40, raised to 50; 4 cores give
  // 80; 16 give 320.
  return std::max(static_cast<float>(cores) * 0.2f * 100.0f, 50.0f);
}

CpuBannerConfig cpu_banner_config(const BannerSwitches& s, std::uint32_t root_pid) {
  CpuBannerConfig c;
  auto hw = std::thread::hardware_concurrency();
  // The library returns 0 when it cannot tell the number of cores; 1 keeps the threshold at its
  // floor and the text sensible.
  c.cores = hw == 0 ? 1 : hw;
  c.refresh_interval_secs = s.heartbeat_secs.value_or(30);
  c.root_pid = root_pid;
  // An unset settings_enabled does not compare equal to false, so a missing setting leaves the
  // banner on.
  c.enabled = !(s.no_cpu_banner || s.dry_run || s.detach || s.detachable || s.runner_disabled ||
                s.settings_enabled == false);
  return c;
}

// Takes one sample and returns at most one event. Samples must come in time order, since the
// durations and waits are differences between their times.
std::optional<Event> advance_state(CpuBannerState& st, const Sample& s, const CpuBannerConfig& c) {
  if (!c.enabled) return std::nullopt;
  float th = threshold(c.cores);
  auto event = [&](Event::Kind k, Clock::duration d) {
    return Event{k, d, s.rss, s.processes, c.cores, s.cpu, th};
  };
  if (s.cpu < th) {
    st.consecutive = 0;
    // The episode ends lower than it starts, so a load hovering at the threshold does not flip it.
    // With 4 cores it starts at 80 and ends below 56; from 56 up to 80 it stays active without an
    // event.
    if (st.active && s.cpu < 0.7f * th) {
      auto lasted = st.episode_start ? s.now - *st.episode_start : Clock::duration{};
      st.active = false;
      st.episode_start.reset();
      st.last_shown.reset();
      // Shorter episodes end without an event and without the quiet minute, so a new one may start
      // after the usual run of high samples.
      if (lasted > 59s) {
        st.suppressed_until = s.now + 60s;
        // The duration here is the age of the sampler, not the length of the episode.
        return event(Event::Kind::end, s.sampler_age);
      }
    }
    return std::nullopt;
  }
  if (st.active) {
    if (st.consecutive < UINT32_MAX) ++st.consecutive;
    if (st.last_shown && s.now - *st.last_shown >= std::chrono::seconds(c.refresh_interval_secs)) {
      st.last_shown = s.now;
      return event(Event::Kind::update,
                   st.episode_start ? s.now - *st.episode_start : Clock::duration{});
    }
    return std::nullopt;
  }
  if (st.suppressed_until && s.now < *st.suppressed_until) {
    // High samples in the quiet minute do not count towards the next episode, which needs its full
    // run afterwards.
    st.consecutive = 0;
    return std::nullopt;
  }
  if (st.consecutive < UINT32_MAX) ++st.consecutive;
  if (st.consecutive >= c.consecutive_samples) {
    st.active = true;
    // Both times start together, so the first update comes a full refresh interval after the start
    // event.
    st.episode_start = st.last_shown = s.now;
    st.suppressed_until.reset();
    return event(Event::Kind::start, Clock::duration{});
  }
  return std::nullopt;
}

std::string memory_text(std::uint64_t bytes) {
  double mib = static_cast<double>(bytes) / 1048576.0;
  // 1536 MiB becomes "1.50 GiB" and 512 MiB stays "512 MiB".
  if (mib / 1024.0 >= 1.0) return fmt::format("{:.2f} GiB", mib / 1024.0);
  return fmt::format("{:.0f} MiB", mib);
}

std::string duration_text(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  // Units are cut, not rounded: 119 s reads "1 m" and 7199 s reads "1 h". Negative durations read
  // "0 s".
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} m", s / 60);
  return fmt::format("{} h", s / 3600);
}

std::string live_line_text(const LiveLine& l) {
  return fmt::format("cpu {:.0f} % · {:.1f} / {} cores · rss {} · {} procs · {}", l.cpu,
                     l.cpu / 100.0f, l.cores, memory_text(l.rss), l.processes,
                     duration_text(l.since_start));
}

std::string banner_line(const Event& e) {
  if (e.kind == Event::Kind::end)
    return fmt::format("cpu back to normal · {} · {} procs · {}", memory_text(e.rss), e.processes,
                       duration_text(e.duration));
  // The values are matched by position, so this list must follow the field order of LiveLine.
  return live_line_text({e.cpu, e.rss, e.processes, e.cores, e.threshold, e.duration});
}

std::vector<Toast> build_toasts(bool previously_active, const std::optional<Event>& event,
                                const std::optional<LiveLine>& live, Clock::duration remaining,
                                Clock::time_point now) {
  // An end event wins over a live line. With neither, an earlier active state yields a toast
  // without text, which removes the one shown under the same key.
  if (event && event->kind == Event::Kind::end)
    return {Toast{banner_line(*event), "cpu", now, now + 10s, 0}};
  if (live) {
    // Four times the threshold raises the severity: with 4 cores (threshold 80) that is from 320 %
    // up.
    std::uint8_t sev = live->cpu / live->threshold >= 4.0f ? 2 : 1;
    return {Toast{live_line_text(*live), "cpu", now, now + remaining, sev}};
  }
  if (previously_active) return {Toast{std::nullopt, "cpu", now, std::nullopt, 0}};
  return {};
}

TreeSampler::TreeSampler() : created_(Clock::now()) {}

namespace {
struct ProcStat {
  std::uint32_t ppid = 0;
  std::uint64_t ticks = 0;
  std::uint64_t rss_pages = 0;
};
std::optional<ProcStat> read_stat(std::uint32_t pid) {
  // A process that ends between the open and the read fails the read with ESRCH: no entry.
  auto text = common::read_file("/proc/" + std::to_string(pid) + "/stat", 64 * common::kKiB);
  if (!text) return std::nullopt;
  const std::string& s = *text;
  // The process name stands in parentheses and may itself hold spaces or ")", so the fields are
  // counted from the last ")".
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view rest(s);
  rest.remove_prefix(close + 2);
  while (!rest.empty()) {
    auto sp = rest.find(' ');
    f.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  // Fields after the name: state(0) ppid(1) ... utime(11) stime(12) ... rss(21).
  if (f.size() < 22) return std::nullopt;
  auto num = [](std::string_view t) { return common::parse_decimal<std::uint64_t>(t).value_or(0); };
  return ProcStat{static_cast<std::uint32_t>(num(f[1])), num(f[11]) + num(f[12]), num(f[21])};
}
}  // namespace

// CPU load is the growth in ticks since the previous call, so the first call returns 0 and only
// sets the starting point.
Sample TreeSampler::sample(std::uint32_t root) {
  auto now = Clock::now();
  if (pids_.empty() || !discovered_ || now - *discovered_ > rediscover_) {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      auto pid = common::parse_decimal<std::uint32_t>(name);
      if (!pid) continue;
      if (auto st = read_stat(*pid)) children[st->ppid].push_back(*pid);
    }
    pids_.clear();
    std::vector<std::uint32_t> stack{root};
    // Parents are read one after another while processes come and go; the set stops a loop in such
    // a mixed picture from running forever.
    std::unordered_set<std::uint32_t> seen{root};
    while (!stack.empty()) {
      auto p = stack.back();
      stack.pop_back();
      pids_.push_back(p);
      for (auto c : children[p])
        if (seen.insert(c).second) stack.push_back(c);
    }
    discovered_ = now;
    // While quiet, the first discovery keeps 30 s, the second makes it 60 s and the third 120 s,
    // the cap. A busy sample since the last discovery brings it back to 30 s.
    if (busy_) {
      rediscover_ = 30s;
    } else if (grow_) {
      rediscover_ = std::min<Clock::duration>(rediscover_ * 2, 120s);
    } else {
      grow_ = true;
    }
    busy_ = false;
  }
  static const long page = ::sysconf(_SC_PAGESIZE);
  static const long hz = ::sysconf(_SC_CLK_TCK);
  Sample s;
  s.now = now;
  s.sampler_age = now - created_;
  double cpu = 0;
  std::unordered_map<std::uint32_t, Prev> next;
  for (auto pid : pids_) {
    auto st = read_stat(pid);
    if (!st) continue;
    ++s.processes;
    s.rss += st->rss_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
    // A process without an earlier reading adds no load yet, and neither does one whose ticks went
    // down, as when its pid now belongs to another process.
    if (auto it = prev_.find(pid); it != prev_.end() && st->ticks >= it->second.ticks) {
      // At 100 ticks per second, 150 ticks in 2 s are 1.5 s of CPU time, or 75 %.
      double secs = std::chrono::duration<double>(now - it->second.at).count();
      if (secs > 0)
        cpu += (static_cast<double>(st->ticks - it->second.ticks) / static_cast<double>(hz)) /
               secs * 100.0;
    }
    next[pid] = Prev{st->ticks, now};
  }
  // Replacing the whole map drops processes that have ended.
  prev_ = std::move(next);
  s.cpu = static_cast<float>(cpu);
  if (s.cpu >= 5.0f) {
    // Under load new children are likely, so a stretched interval is cut short and the next call
    // lists the tree again.
    if (rediscover_ > 30s) discovered_.reset();
    rediscover_ = 30s;
    grow_ = false;
    busy_ = true;
  }
  return s;
}

// Owned jointly by the banner and its thread, so it stays valid for a thread that was detached.
struct CpuBanner::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::promise<void> done;
};

namespace {
void run_sampler_thread(CpuBannerConfig config, ToastSink sink,
                        std::shared_ptr<CpuBanner::Shared> shared) {
  common::set_thread_name("dorv-cpu-banner");
  {
    TreeSampler sampler;
    (void)sampler.sample(config.root_pid);  // primes the counters
    CpuBannerState state;
    bool previously_active = false;
    // The start of the live window while one is open (a pair, not an optional: GCC's release
    // build mistakes the optional for a read of an unset value).
    bool window_is_open = false;
    Clock::time_point window_open{};
    Clock::duration wait = config.first_wait;
    for (;;) {
      {
        std::unique_lock lock(shared->mu);
        if (shared->cv.wait_for(lock, wait, [&] { return shared->stop; })) break;
      }
      auto s = sampler.sample(config.root_pid);
      {
        // Sampling runs without the lock, so a stop may have come meanwhile; looking again keeps
        // that sample from producing a toast.
        std::lock_guard lock(shared->mu);
        if (shared->stop) break;
      }
      // Larger trees cost more to read and are sampled less often: up to 25 processes each 2 s, up
      // to 50 each 5 s, beyond that each 10 s.
      wait = s.processes < 26 ? Clock::duration(2s) : s.processes < 51 ? Clock::duration(5s) : 10s;
      auto event = advance_state(state, s, config);
      std::optional<LiveLine> live;
      Clock::duration remaining{};
      if (state.active && state.episode_start) {
        if (!window_is_open) {
          window_is_open = true;
          window_open = s.now;
        }
        // All live toasts of one episode expire at the same moment: a sample 6 s after the window
        // opened gets 14 s.
        remaining = 20s - (s.now - window_open);
        if (remaining > Clock::duration::zero())
          live = LiveLine{s.cpu,
                          s.rss,
                          s.processes,
                          config.cores,
                          threshold(config.cores),
                          s.now - *state.episode_start};
      } else {
        window_is_open = false;
      }
      for (const auto& t : build_toasts(previously_active, event, live, remaining, s.now))
        if (sink) sink(t);
      previously_active = state.active;
    }
  }
  // The sink and what it holds are released before the promise is set, so they are gone from this
  // thread once stop() returns true.
  sink = nullptr;
  shared->done.set_value();
}
}  // namespace

std::unique_ptr<CpuBanner> start(CpuBannerConfig config, ToastSink sink) {
  if (!config.enabled) return nullptr;
  auto shared = std::make_shared<CpuBanner::Shared>();
  std::jthread sampler;
  try {
    sampler = std::jthread(run_sampler_thread, config, std::move(sink), shared);
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<CpuBanner>(new CpuBanner(shared, std::move(sampler)));
}

bool CpuBanner::stop() {
  // A second call returns at once; the promise gives out its future only once.
  if (!shared_) return true;
  auto done = shared_->done.get_future();
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  const bool finished = done.wait_for(500ms) == std::future_status::ready;
  if (finished) {
    sampler_.join();
  } else if (sampler_.joinable()) {
    // Still inside a sample after 500 ms: it may be abandoned, since it holds only the shared
    // state and ends at its next look at `stop`.
    sampler_.detach();
  }
  shared_.reset();
  return finished;
}

CpuBanner::~CpuBanner() {
  // Needed before the members go: the destructor of a joinable jthread would join with no time
  // limit.
  stop();
}

}  // namespace dorv::cpu_banner
