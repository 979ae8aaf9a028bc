#pragma once
// Job notifications and the process watch: which process events inside a child's tree a caller
// wants to hear about (processes appearing, programs starting, processes ending), matched against
// subscriptions with per-subscription limits, delivered through a bounded queue.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>
#include "common/error.hpp"

#include "common/io_error.hpp"

namespace ravelproc {

struct JobEvent {
  enum class Kind { NewProcess, Exited, Closed } kind;
  std::uint32_t pid = 0;
};
using JobEventHandler = std::function<void(const JobEvent&)>;

// The notification pump of a job ("rv-job-iocp-pump"): polls /proc for the processes of the
// tree below `root` (and of its group), reporting descendants as they appear and leave, never
// the root itself, and Closed once the job is empty or the pump is stopped.
class JobPump {
 public:
  JobPump(std::uint32_t root, std::int32_t pgid, JobEventHandler handler,
          std::chrono::milliseconds interval = std::chrono::milliseconds(20));
  ~JobPump();  // stops the pump (Closed is reported) and waits for it
  JobPump(const JobPump&) = delete;
  JobPump& operator=(const JobPump&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::jthread thread_;
};

struct ProcessEvent {
  enum class Kind { Spawn = 0, Exec = 1, Exit = 2 } kind = Kind::Spawn;
  std::uint32_t pid = 0;
  std::chrono::system_clock::time_point time{};
  std::optional<std::filesystem::path> program;
  std::optional<std::vector<std::string>> arguments;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
};

struct SpawnFilter {};
struct ExecFilter {
  std::optional<std::string> program_name;
  std::optional<std::filesystem::path> program_path;
};
struct ExitFilter {
  std::optional<std::string> program_name;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool failed_only = false;
};
using WatchFilter = std::variant<SpawnFilter, ExecFilter, ExitFilter>;

struct OriginCapture {
  std::optional<std::string> text;
  bool all_threads = false;  // capture every thread of the owner
};

struct WatchSubscription {
  std::string id;
  std::optional<std::uint64_t> max_deliveries;
  WatchFilter filter;
  std::optional<std::chrono::nanoseconds> min_interval;
  std::optional<OriginCapture> origin_capture;
  // Run-time state.
  std::uint64_t delivered = 0;
  std::optional<std::chrono::system_clock::time_point> last_delivery;
};

struct WatchDelivery {
  std::string subscription_id;
  std::optional<std::uint64_t> max_deliveries;
  WatchFilter filter;
  std::optional<std::chrono::nanoseconds> min_interval;
  std::optional<OriginCapture> origin_capture;
  ProcessEvent event;
  std::optional<std::string> origin_failure;
  std::uint64_t sequence = 0;
};

bool filter_matches(const WatchFilter& f, const ProcessEvent& e);

class ProcessWatch {
 public:
  static constexpr std::size_t kQueueCapacity = 256;

  void subscribe(WatchSubscription s);
  // The handler given to the job pump.
  void on_job_event(const JobEvent& e);
  void observe_process(std::uint32_t pid, bool is_new);
  void dispatch(const ProcessEvent& e);
  void enqueue(WatchDelivery d);
  void close();
  // The oldest delivery; nullopt once closed or finished and empty, or when the timeout passed.
  std::optional<WatchDelivery> next_delivery(std::optional<std::chrono::nanoseconds> timeout);
  std::vector<WatchDelivery> drain();
  std::uint64_t overflow_count() const;
  bool finished() const;

 private:
  mutable std::mutex watch_mu_;
  std::vector<WatchSubscription> subs_;
  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<WatchDelivery> queue_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t overflow_ = 0;
  bool closed_ = false;
  bool finished_ = false;
};

// The exact (tracing) supervisor is not part of this build: always Unsupported.
common::Result<void, common::IoError> start_exact_supervisor();

}  // namespace ravelproc
