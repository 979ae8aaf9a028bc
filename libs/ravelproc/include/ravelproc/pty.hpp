#pragma once
// NativePtyProcess: a child attached to a pseudo-terminal. Output is drained by a reader thread
// into a queue of byte chunks taken with a deadline; input is written with line feeds turned
// into carriage returns (what a terminal's Enter key sends); the child leads its own session, and
// closing ends that session's whole process tree.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

#include "common/error.hpp"

namespace ravelproc {

struct PtyError {
  enum class Kind { AlreadyStarted, NotRunning, TimedOut, Io, SpawnFailed, Other } kind;
  common::IoError os{};
  std::string text;

  std::string message() const;
  static PtyError of(Kind k, std::string text = {}) { return PtyError{k, {}, std::move(text)}; }
  static PtyError io(common::IoError e) { return PtyError{Kind::Io, std::move(e), {}}; }
};

template <class T>
using PtyResult = common::Result<T, PtyError>;

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  friend bool operator==(const PtySize&, const PtySize&) = default;
};

// Timeouts of the pseudo-terminal layer are seconds; nullopt waits without bound. Negative or
// not-a-number values count as 0, infinity as no bound.
using PtyTimeout = std::optional<double>;

namespace pty {
struct OutputQueue;
struct ReturnCodeCell;
struct HandlesCell;
struct Closer;
// Bytes of the chunk that belong to terminal control (BS, CR, DEL, lone ESC, CSI sequences).
std::uint64_t count_control_bytes(std::string_view chunk);
}  // namespace pty

class NativePtyProcess {
 public:
  // Fails with Other "command cannot be empty" for an empty argument vector. `nice` is a
  // priority hint applied to the child.
  static PtyResult<std::unique_ptr<NativePtyProcess>> create(
      std::vector<std::string> argv, std::optional<std::string> cwd,
      std::optional<std::vector<std::pair<std::string, std::string>>> env, std::uint16_t rows,
      std::uint16_t cols, std::optional<std::int32_t> nice = std::nullopt);
  // close_nonblocking, then waits (a bounded time) for the reader and the child's reaping.
  ~NativePtyProcess();
  NativePtyProcess(const NativePtyProcess&) = delete;
  NativePtyProcess& operator=(const NativePtyProcess&) = delete;

  PtyResult<void> start();
  // A chunk, nullopt when the timeout passed, or Other "Pseudo-terminal stream is closed".
  PtyResult<std::optional<std::string>> read_chunk(PtyTimeout timeout);
  bool wait_for_reader_closed(PtyTimeout timeout);
  PtyResult<void> write(std::string_view bytes, bool submit);
  std::optional<std::uint32_t> pid() const;
  PtyResult<std::int32_t> wait(PtyTimeout timeout);
  PtyResult<void> kill_tree();
  PtyResult<void> terminate_tree();
  PtyResult<void> close_impl();
  void close_nonblocking();
  void set_state_flag(bool echo);
  // Non-blocking exit check that caches the code.
  common::Result<std::optional<std::int32_t>, common::IoError> poll_exit_code();
  // Resizes the terminal (TIOCSWINSZ; the child gets SIGWINCH).
  PtyResult<void> resize(std::uint16_t rows, std::uint16_t cols);
  PtySize size() const;

  std::uint64_t bytes_written() const { return bytes_written_.load(); }
  std::uint64_t newline_writes() const { return newline_writes_.load(); }
  std::uint64_t submits() const { return submits_.load(); }
  std::uint64_t visible_output_bytes() const;
  std::uint64_t control_output_bytes() const;

 private:
  NativePtyProcess() = default;
  struct Counters;

  std::vector<std::string> argv_;
  std::optional<std::string> cwd_;
  std::optional<std::vector<std::pair<std::string, std::string>>> env_;
  std::optional<std::int32_t> nice_;
  std::uint16_t rows_ = 24, cols_ = 80;
  std::shared_ptr<pty::HandlesCell> handles_;
  std::shared_ptr<pty::OutputQueue> queue_;
  std::shared_ptr<pty::ReturnCodeCell> rc_;
  std::atomic<std::uint64_t> bytes_written_{0}, newline_writes_{0}, submits_{0};
  std::shared_ptr<std::atomic<bool>> echo_;
  std::shared_ptr<Counters> out_counters_;
  // Closes still finishing: each reaps the child and joins the reader; the destructor waits.
  std::mutex closers_mu_;
  std::vector<std::unique_ptr<pty::Closer>> closers_;
  void keep_closer(std::unique_ptr<pty::Closer> closer);
};

}  // namespace ravelproc
