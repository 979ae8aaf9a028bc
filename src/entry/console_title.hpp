#pragma once
// The terminal title: "dorv <folder>" while an agent runs, put back by a keeper thread
// ("dorv-title-keeper") when the agent or its tools change it, flashing "<base> CPU <n>%" while
// the daemon reports a load above 70 %. Titles are OSC 0 sequences written through the same
// channel as the agent's output, so a title never lands inside the agent's own bytes; the
// channel also notes the titles the agent sets, which is how the keeper "reads" the title.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::console_title {

using Clock = std::chrono::steady_clock;

class TitleChannel {
 public:
  using WriteFn = std::function<void(std::string_view)>;
  explicit TitleChannel(WriteFn write) : write_(std::move(write)) {}

  // The agent's output: written unchanged; OSC 0 and 2 titles in it are noted.
  void write_output(std::string_view bytes);
  // Writes "ESC ] 0 ; title BEL", at once when the output stands between sequences, else right
  // after the sequence the output is in the middle of.
  void set_title(std::string_view title);
  // The last title set or seen; none before any.
  std::optional<std::string> current_title() const;

 private:
  enum class State { ground, esc, csi, osc, osc_esc };
  void scan(char c);
  void flush_pending();
  mutable std::mutex mu_;
  WriteFn write_;
  State state_ = State::ground;
  std::string osc_;
  std::optional<std::string> title_;
  std::optional<std::string> pending_;
};

// The process's terminal: standard output.
TitleChannel& terminal_channel();

class TitleState {
 public:
  void set_base(std::string base);
  std::string base() const;
  void set_cpu(double percent, Clock::time_point now);
  void clear_flash();
  // The title to show at `now` (clears an expired flash).
  std::string desired(Clock::time_point now);
  std::optional<std::string> flash() const;

 private:
  mutable std::mutex mu_;
  std::string base_;
  std::optional<std::string> flash_;
  Clock::time_point flash_start_{}, flash_end_{};
};

TitleState& title_state();

// "dorv <last component of the folder>"; a root gives its text up to the first ":", an
// unreadable folder "?".
std::string base_title_for(const std::optional<std::filesystem::path>& cwd);
void set_initial_title();

// The daemon's metrics answer (cpu_pct) or why there is none.
using MetricsQuery = std::function<common::Result<double>()>;
// Starts the keeper once per process, only when standard output is a terminal. `query` is its
// fallback when `metrics.json` is absent; without one the title shows no CPU figure then.
void ensure_keeper_started(MetricsQuery query);

// One keeper round, with its inputs given in (the thread loops over it).
struct KeeperEnv {
  TitleChannel* channel = nullptr;
  TitleState* state = nullptr;
  std::optional<std::filesystem::path> state_dir;
  MetricsQuery query;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};
struct KeeperState {
  std::optional<std::string> previous_desired;
  std::chrono::milliseconds interval{750};
  int stable_rounds = 0;
  bool first = true;
  std::optional<std::filesystem::file_time_type> metrics_mtime;
  std::optional<Clock::time_point> last_query;
};
// Returns how long to sleep before the next round.
std::chrono::milliseconds keeper_round(KeeperState& ks, KeeperEnv& env);

}  // namespace dorv::console_title
