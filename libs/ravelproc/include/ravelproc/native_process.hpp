#pragma once
// NativeProcess: one child started with pipes. Built unstarted from a ProcessConfig, started at
// most once, then queried, read, waited on, killed and closed from any thread. Output is captured
// by two reader threads into line queues, histories and raw chunk queues; the child itself is
// owned by a lifecycle actor on the package's actor runtime.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

#include "common/error.hpp"

namespace ravelproc {

class ProcessWatch;

enum class StreamKind : std::uint8_t { Stdout = 0, Stderr = 1 };
enum class StdinMode { Inherit, Piped, Null };

// `Shell` runs one command text through the shell; `Argv` runs a program with arguments.
struct ProcessCommand {
  enum class Kind { Shell, Argv } kind = Kind::Argv;
  std::string text;               // Shell
  std::vector<std::string> argv;  // Argv: program first

  static ProcessCommand shell(std::string text) { return {Kind::Shell, std::move(text), {}}; }
  static ProcessCommand args(std::vector<std::string> argv) {
    return {Kind::Argv, {}, std::move(argv)};
  }
};

inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
inline constexpr std::uint64_t kDefaultCaptureLimit = 32ull << 20;

struct ProcessConfig {
  ProcessCommand command;
  std::optional<std::uint64_t> memory_limit;  // bytes, per process
  std::optional<std::string> cwd;
  // When present the child's whole environment (nothing inherited); absent inherits ours.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<std::uint32_t> creation_flags;  // Windows creation flags (kept for the record)
  std::optional<std::int32_t> nice;
  bool capture = false;
  bool stderr_apart = false;
  bool new_process_group = false;
  StdinMode stdin_mode = StdinMode::Inherit;
  // Each queue and history keeps at most this many bytes, dropping the oldest (and counting
  // them), so a chatty child nobody reads cannot exhaust memory.
  std::uint64_t capture_limit = kDefaultCaptureLimit;
  // An optional process watch fed by the child's job notifications; `exact_watch` asks for the
  // tracing backend, which this build does not have (the start then fails).
  std::shared_ptr<ProcessWatch> watch;
  bool exact_watch = false;

  // The configuration of a caller that only wants the output: argv, captured, stderr mixed into
  // stdout, stdin on the null device.
  static ProcessConfig captured(std::vector<std::string> argv);
};

struct ProcessError {
  enum class Kind {
    AlreadyStarted,
    NotRunning,
    RuntimeContext,
    StdinUnavailable,
    Spawn,
    Io,
    Timeout,
    OutputLimitExceeded,
  } kind;
  common::IoError os{};
  std::uint64_t limit = 0;

  std::string message() const;
  const char* debug_name() const;
  static ProcessError of(Kind k) { return ProcessError{k, {}, 0}; }
};

template <class T>
using ProcResult = common::Result<T, ProcessError>;

struct ReadOutcome {
  enum class Kind { Line, Timeout, Closed } kind = Kind::Closed;
  std::string line;
  StreamKind stream = StreamKind::Stdout;
  bool is_line() const { return kind == Kind::Line; }
};

using Timeout = std::optional<std::chrono::nanoseconds>;

namespace detail {
// Worker threads ("ravelproc-actor") of the actor runtime for a machine reporting `parallelism`
// processors (0: unknown): 2 to 4.
unsigned actor_worker_count(unsigned parallelism);
struct CaptureState;
struct CapturePipeHandles;
class ChildActorHandle;
}  // namespace detail

// Windows creation flags for a configuration (the mapping is kept for callers that read them).
std::uint32_t effective_creation_flags(std::optional<std::uint32_t> explicit_flags,
                                       bool new_process_group, std::optional<std::int32_t> nice,
                                       bool has_console);
// IDLE (0x40), BELOW_NORMAL (0x4000), ABOVE_NORMAL (0x8000), HIGH (0x80), or 0 for none.
std::uint32_t priority_class_for_nice(std::optional<std::int32_t> nice);
// Windows command line of an Argv command by the standard convention (program always quoted).
std::string standard_command_line(const std::vector<std::string>& argv);

class NativeProcess {
 public:
  explicit NativeProcess(ProcessConfig config);
  ~NativeProcess();
  NativeProcess(const NativeProcess&) = delete;
  NativeProcess& operator=(const NativeProcess&) = delete;

  const ProcessConfig& config() const { return config_; }

  ProcResult<void> start();
  std::optional<std::uint32_t> pid() const;
  std::optional<std::int32_t> returncode() const;
  ProcResult<std::optional<std::int32_t>> poll();
  ProcResult<std::int32_t> wait(Timeout timeout = std::nullopt);
  ProcResult<void> kill();
  ProcResult<void> close();
  // Ctrl+C for the child: SIGINT to its process group (to the child alone when it shares ours).
  ProcResult<void> interrupt();

  // Output capture.
  ReadOutcome read_line_timeout(StreamKind stream, Timeout timeout);
  ReadOutcome read_combined(Timeout timeout);
  std::vector<std::pair<std::string, StreamKind>> drain_combined_lines();
  std::vector<std::string> drain_stream_lines(StreamKind stream);
  std::string take_stream_bytes(StreamKind stream);
  std::vector<std::string> captured_stdout() const;
  std::vector<std::string> captured_stderr() const;
  std::vector<std::pair<std::string, StreamKind>> captured_output() const;
  std::uint64_t captured_stream_len(StreamKind stream) const;
  std::uint64_t clear_stream_capture(StreamKind stream);
  // Bytes dropped from the stream's line history by the capture limit.
  std::uint64_t captured_dropped_bytes(StreamKind stream) const;
  bool wait_for_capture_completion_with_deadline(std::chrono::steady_clock::time_point deadline);
  void cancel_capture_io();

  // Standard input.
  ProcResult<void> write_stdin(std::string_view bytes);
  ProcResult<void> write_stdin_and_close(std::string_view bytes);
  ProcResult<void> close_stdin();

 private:
  void drain_capture();
  ProcResult<void> write_all_locked(std::string_view bytes);

  ProcessConfig config_;
  std::shared_ptr<detail::CaptureState> cap_;
  std::shared_ptr<detail::CapturePipeHandles> pipes_;
  std::unique_ptr<detail::ChildActorHandle> actor_;  // filled once by start, never emptied
  std::atomic<bool> started_{false};
  std::mutex stdin_mu_;
  int stdin_fd_ = -1;
  std::mutex start_gate_;
};

// The drain timeout that bounds every wait for the capture after the child has ended.
std::chrono::nanoseconds kill_drain_timeout();

}  // namespace ravelproc
