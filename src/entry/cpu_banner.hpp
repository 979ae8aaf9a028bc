#pragma once
// The CPU banner: while an agent runs in the foreground, a thread ("dorv-cpu-banner") samples the
// processor load of the program's whole process tree and shows a toast in the attached terminal
// when it stays high: a live line for the first 20 seconds of an episode, and a "back to normal"
// line when a long episode (more than 59 s) ends, after which new episodes wait 60 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dorv::cpu_banner {

using Clock = std::chrono::steady_clock;

struct CpuBannerConfig {
  std::chrono::milliseconds first_wait{2000};
  std::uint64_t cores = 1;
  std::uint64_t refresh_interval_secs = 30;
  std::uint32_t root_pid = 0;
  std::uint32_t consecutive_samples = 3;
  bool enabled = true;
};

// The runner's configuration: off under --no-cpu-banner, --dry-run, --detach, --detachable, or
// when the settings say so (an unreadable settings file leaves it on).
struct BannerSwitches {
  bool no_cpu_banner = false, dry_run = false, detach = false, detachable = false;
  bool runner_disabled = false;
  std::optional<bool> settings_enabled;
  std::optional<std::uint64_t> heartbeat_secs;
};
CpuBannerConfig cpu_banner_config(const BannerSwitches& switches, std::uint32_t root_pid);

struct Sample {
  Clock::time_point now;
  Clock::duration sampler_age{};
  std::uint64_t rss = 0;
  std::uint64_t processes = 0;
  float cpu = 0;  // percent, 100 = one core
};

struct CpuBannerState {
  bool active = false;
  std::optional<Clock::time_point> episode_start, last_shown, suppressed_until;
  std::uint32_t consecutive = 0;
};

struct Event {
  enum class Kind { start, update, end } kind;
  Clock::duration duration{};
  std::uint64_t rss = 0, processes = 0, cores = 0;
  float cpu = 0, threshold = 0;
};

struct LiveLine {
  float cpu = 0;
  std::uint64_t rss = 0, processes = 0, cores = 0;
  float threshold = 0;
  Clock::duration since_start{};
};

// A toast for the attached terminal; no text removes the toast with that key.
struct Toast {
  std::optional<std::string> text;
  std::string key = "cpu";
  Clock::time_point created;
  std::optional<Clock::time_point> expires;
  std::uint8_t severity = 0;
};
// Where toasts go (the session's toast sink).
using ToastSink = std::function<void(const Toast&)>;

float threshold(std::uint64_t cores);
std::optional<Event> advance_state(CpuBannerState& state, const Sample& sample,
                                   const CpuBannerConfig& config);
std::vector<Toast> build_toasts(bool previously_active, const std::optional<Event>& event,
                                const std::optional<LiveLine>& live, Clock::duration remaining,
                                Clock::time_point now);
// Message texts without the prefix: the toast shows them as they stand.
std::string banner_line(const Event& event);
std::string live_line_text(const LiveLine& live);
std::string memory_text(std::uint64_t bytes);
std::string duration_text(Clock::duration d);

// Samples the tree under a root process from /proc, rediscovering the tree every 30 to 120 s
// while the load is low.
class TreeSampler {
 public:
  TreeSampler();
  Sample sample(std::uint32_t root);

 private:
  struct Prev {
    std::uint64_t ticks = 0;
    Clock::time_point at;
  };
  Clock::time_point created_;
  std::vector<std::uint32_t> pids_;
  std::optional<Clock::time_point> discovered_;
  Clock::duration rediscover_ = std::chrono::seconds(30);
  bool grow_ = false, busy_ = false;
  std::unordered_map<std::uint32_t, Prev> prev_;
};

// The running banner thread; stop() asks it to end and waits up to 500 ms before leaving it to
// finish on its own (then it returns false).
class CpuBanner {
 public:
  CpuBanner(const CpuBanner&) = delete;
  ~CpuBanner();
  bool stop();
  struct Shared;

 private:
  friend std::unique_ptr<CpuBanner> start(CpuBannerConfig config, ToastSink sink);
  CpuBanner(std::shared_ptr<Shared> s, std::jthread sampler)
      : shared_(std::move(s)), sampler_(std::move(sampler)) {}
  std::shared_ptr<Shared> shared_;
  std::jthread sampler_;
};

// No thread when the configuration is disabled.
std::unique_ptr<CpuBanner> start(CpuBannerConfig config, ToastSink sink);

}  // namespace dorv::cpu_banner
