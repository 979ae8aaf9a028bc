/*
 * Runs a program on a pseudo-terminal and gives the caller its output, input, size and exit code.
 * start opens the terminal, spawns the child in a new session and launches a reader thread, which
 * moves output into a shared queue that read_chunk empties. Live resources sit together in one
 * Handles record; whichever close method takes it out under the lock becomes responsible for
 * ending it. A closer thread then does the slow part, ending the child's tree and joining the
 * reader. Queue, exit code and counters are shared objects, because such threads may outlast the
 * call that started them.
 */
#include "ravelproc/pty.hpp"
#include "common/error.hpp"
#include "common/thread_name.hpp"
#include "common/write_all.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <stop_token>
#include <thread>

#include "common/env.hpp"
#include "platform/child.hpp"
#include "platform/pty_open.hpp"
#include "platform/spawn.hpp"
#include "ravelproc/host.hpp"

namespace ravelproc {

using Clock = std::chrono::steady_clock;

namespace {

// No value or infinity means no deadline, while NaN and negative numbers mean "now". The cap of
// 1e9 seconds keeps the conversion in range: it is 1e18 ns, and a signed 64-bit count ends near
// 9.2e18.
std::optional<Clock::time_point> deadline_of(PtyTimeout t) {
  if (!t) return std::nullopt;
  double s = *t;
  if (std::isnan(s) || s < 0) s = 0;
  if (std::isinf(s)) return std::nullopt;
  if (s > 1e9) s = 1e9;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Resetting the number makes a second call harmless and keeps a reused descriptor number from
// being closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

namespace pty {

// Output on its way from the reader to the callers. Closing leaves queued chunks in place, so they
// can still be read; it only says that waiting for more is pointless.
struct OutputQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool closed = false;
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

// Holds the exit code apart from the handles, so it can still be asked for after they are gone.
struct ReturnCodeCell {
  std::mutex mu;
  std::optional<std::int32_t> code;
  void store(std::int32_t c) {
    std::lock_guard lk(mu);
    code = c;
  }
  std::optional<std::int32_t> get() {
    std::lock_guard lk(mu);
    return code;
  }
};

// One of three descriptors for the same master; the writer cell and the reader thread hold the
// others. `size_mu` guards the recorded size.
struct Master {
  int fd = -1;
  mutable std::mutex size_mu;
  PtySize size;
  ~Master() { close_fd(fd); }
};

struct WriterCell {
  std::mutex mu;
  int fd = -1;
  ~WriterCell() { close_fd(fd); }
};

// Everything a running terminal needs. `reader_cancel` is a plain number without an owner, so it
// must be closed by hand, and only after the reader was joined, since the reader polls and writes
// it.
struct Handles {
  std::shared_ptr<Master> master;
  std::shared_ptr<WriterCell> writer;
  std::unique_ptr<platform::Child> child;  // the child and its job (its session's tree)
  int reader_cancel = -1;                  // eventfd that releases a reader stuck on the master
  std::jthread reader;                     // a stop request writes `reader_cancel`
};

// The end of a closed terminal, run apart from the caller: it drops the master, ends and reaps
// the child's tree, then releases and joins the reader. `done` is ready once all of it is over.
struct Closer {
  std::future<void> done;
  std::jthread thread;
};

struct HandlesCell {
  std::mutex mu;
  std::optional<Handles> rec;
};

// Counts the bytes that print nothing: backspace, carriage return, DEL and escape sequences.
// "\x1b[31mhi\r" gives 5 for the colour sequence and 1 for the return, leaving 2 visible. Nothing
// is carried over between calls, so a sequence split across two chunks is counted up to the end of
// the first, and its rest is judged as ordinary bytes.
std::uint64_t count_control_bytes(std::string_view c) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < c.size();) {
    unsigned char b = static_cast<unsigned char>(c[i]);
    if (b == 0x08 || b == 0x0D || b == 0x7F) {
      ++n;
      ++i;
    } else if (b == 0x1B && i + 1 < c.size() && c[i + 1] == '[') {
      // The scan starts behind the "[", because that byte lies within the range of final bytes and
      // would end the sequence at once.
      std::size_t j = i + 2;
      while (j < c.size() && !(static_cast<unsigned char>(c[j]) >= 0x40 &&
                               static_cast<unsigned char>(c[j]) <= 0x7E)) {
        ++j;
      }
      std::size_t end = j < c.size() ? j + 1 : c.size();
      n += end - i;
      i = end;
    } else if (b == 0x1B) {
      ++n;
      ++i;
    } else {
      ++i;
    }
  }
  return n;
}

}  // namespace pty

struct NativePtyProcess::Counters {
  std::atomic<std::uint64_t> visible{0}, control{0};
};

std::string PtyError::message() const {
  switch (kind) {
    case Kind::AlreadyStarted:
      return "pseudo-terminal process already started";
    case Kind::NotRunning:
      return "pseudo-terminal process is not running";
    case Kind::TimedOut:
      return "pseudo-terminal timed out";
    case Kind::Io:
      return "pseudo-terminal I/O error: " + os.message();
    case Kind::SpawnFailed:
      return "pseudo-terminal spawn failed: " + text;
    case Kind::Other:
      return "pseudo-terminal error: " + text;
  }
  return text;
}

// Only records the settings and creates the shared objects; the process begins with start.
PtyResult<std::unique_ptr<NativePtyProcess>> NativePtyProcess::create(
    std::vector<std::string> argv, std::optional<std::string> cwd,
    std::optional<std::vector<std::pair<std::string, std::string>>> env, std::uint16_t rows,
    std::uint16_t cols, std::optional<std::int32_t> nice) {
  if (argv.empty())
    return std::unexpected(PtyError::of(PtyError::Kind::Other, "command cannot be empty"));
  std::unique_ptr<NativePtyProcess> p(new NativePtyProcess());
  p->argv_ = std::move(argv);
  p->cwd_ = std::move(cwd);
  p->env_ = std::move(env);
  p->rows_ = rows;
  p->cols_ = cols;
  p->nice_ = nice;
  p->handles_ = std::make_shared<pty::HandlesCell>();
  p->queue_ = std::make_shared<pty::OutputQueue>();
  p->rc_ = std::make_shared<pty::ReturnCodeCell>();
  p->echo_ = std::make_shared<std::atomic<bool>>(false);
  p->out_counters_ = std::make_shared<Counters>();
  return p;
}

// The reader looks at this flag for every chunk, so a change also affects a terminal that is
// already running.
void NativePtyProcess::set_state_flag(bool echo) {
  echo_->store(echo);
}

std::uint64_t NativePtyProcess::visible_output_bytes() const {
  return out_counters_->visible.load();
}
std::uint64_t NativePtyProcess::control_output_bytes() const {
  return out_counters_->control.load();
}

namespace {

// Reads after a release that still find output waiting: what the terminal holds is still
// taken, but a writer that escaped the tree cannot keep the reader (and its join) going.
constexpr int kReadsAfterRelease = 64;

// Moves output from the terminal to the queue until the stream ends, reading fails or a release
// lets it go. It owns `fd` and closes it at the end, but `cancel_fd` belongs to whoever joins the
// thread.
void pty_reader(std::stop_token stop, int fd, int cancel_fd, std::shared_ptr<pty::OutputQueue> q,
                std::shared_ptr<std::atomic<bool>> echo,
                std::shared_ptr<std::atomic<std::uint64_t>> visible,
                std::shared_ptr<std::atomic<std::uint64_t>> control) {
  common::set_thread_name("rv-pty-reader");
  // The cancel event stays open until this thread is joined, so the callback may write it.
  std::stop_callback release(stop, [cancel_fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(cancel_fd, &one, sizeof one);
  });
  std::string buf(65536, '\0');
  int reads_after_release = 0;
  while (true) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    // Waits without a timeout, so the cancel event is the only way to wake a reader on a silent
    // terminal. That event is never read back and therefore stays signalled.
    int pr = ::poll(pfds, cancel_fd >= 0 ? 2 : 1, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (cancel_fd >= 0 && (pfds[1].revents & POLLIN)) {
      // Once released, the loop goes on only while output is waiting, for at most 64 reads of 64
      // KiB, which is 4 MiB.
      if (!(pfds[0].revents & POLLIN) || ++reads_after_release > kReadsAfterRelease) break;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (n <= 0) break;  // EIO: every slave descriptor is closed
    std::string_view chunk(buf.data(), std::size_t(n));
    std::uint64_t c = pty::count_control_bytes(chunk);
    visible->fetch_add(std::uint64_t(n) > c ? std::uint64_t(n) - c : 0);
    control->fetch_add(c);
    if (echo->load()) (void)common::write_all(1, chunk);  // a closed stdout only ends the echo
    {
      std::lock_guard lk(q->mu);
      q->chunks.emplace_back(chunk);
    }
    q->cv.notify_all();
  }
  // Closed only after the last chunk was queued, so a caller sees all output before the end of the
  // stream.
  q->close();
  ::close(fd);
}

}  // namespace

namespace {

// Starts the closing of `rec` on a thread of its own. The reader first gets `grace` to reach the
// end of the stream (or, without `until_closed`, simply that long), then is released; a stop
// request cuts the grace short.
std::unique_ptr<pty::Closer> start_closer(pty::Handles rec, std::shared_ptr<pty::OutputQueue> q,
                                          std::chrono::milliseconds grace, bool until_closed) {
  auto done = std::make_shared<std::promise<void>>();
  auto closer = std::make_unique<pty::Closer>();
  closer->done = done->get_future();
  try {
    closer->thread = std::jthread([rec = std::move(rec), q = std::move(q), grace, until_closed,
                                   done](std::stop_token stop) mutable {
      // The order matters: dropping the master and the child first lets the terminal reach its
      // end, which the reader then notices by itself during the grace.
      rec.master.reset();
      rec.child.reset();  // closes the job: the rest of the session's tree ends
      if (rec.reader.joinable()) {
        {
          // The empty locked block makes the callback wait until the closer sleeps, so its
          // notification cannot be lost. The callback is set up before `lk` because it may run at
          // once and needs the mutex; leaving the scope unlocks before the callback is removed.
          std::stop_callback hurry(stop, [&q] {
            { std::lock_guard lk(q->mu); }
            q->cv.notify_all();
          });
          std::unique_lock lk(q->mu);
          // Without `until_closed` only a stop request shortens the grace, even if the stream has
          // already ended.
          q->cv.wait_for(lk, grace,
                         [&] { return stop.stop_requested() || (until_closed && q->closed); });
        }
        // Triggers the reader's stop callback, which signals the cancel event. The event is closed
        // only after the join.
        rec.reader.request_stop();
        rec.reader.join();
      }
      ::close(rec.reader_cancel);
      // Set last, so a closer whose `done` is ready can be joined almost at once.
      done->set_value();
    });
  } catch (...) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  return closer;
}

// Waits at most `limit` for a closer and joins it.
void finish_closer(pty::Closer& closer, std::chrono::milliseconds limit) {
  if (!closer.thread.joinable()) return;
  if (closer.done.wait_for(limit) == std::future_status::ready) {
    closer.thread.join();
    return;
  }
  // Reaping a child stuck in uninterruptible sleep cannot be cut short; the closer holds only
  // its own handles and the shared queue, so it may be abandoned.
  closer.thread.detach();
}

}  // namespace

// Stores a closer that is still at work and uses the occasion to collect those that have finished.
// Moving them out leaves null entries, which are erased; the joins happen after the lock is
// released.
void NativePtyProcess::keep_closer(std::unique_ptr<pty::Closer> closer) {
  std::vector<std::unique_ptr<pty::Closer>> finished;
  {
    std::lock_guard lk(closers_mu_);
    for (auto& c : closers_) {
      if (c->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        finished.push_back(std::move(c));
    }
    std::erase(closers_, nullptr);
    closers_.push_back(std::move(closer));
  }
  for (auto& c : finished) c->thread.join();
}

NativePtyProcess::~NativePtyProcess() {
  close_nonblocking();
  std::vector<std::unique_ptr<pty::Closer>> closers;
  {
    std::lock_guard lk(closers_mu_);
    closers = std::move(closers_);
  }
  // All closers are told to hurry before the first wait, so their grace periods end together. Each
  // then gets up to two seconds before finish_closer abandons it.
  for (auto& c : closers) c->thread.request_stop();
  for (auto& c : closers) finish_closer(*c, std::chrono::seconds(2));
}

namespace {
// The backend choice among pseudo-console implementations has one answer here; say it once when
// diagnostics are asked for, as the other platforms do.
void report_backend_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (common::env::get("RAVELPROC_CONPTY_DIAGNOSTICS")) {
      std::string line = "ravelproc: pseudo-terminal backend = posix_openpt\n";
      [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    }
  });
}
}  // namespace

PtyResult<void> NativePtyProcess::start() {
  report_backend_once();
  // Held for the whole start, so two callers cannot both find the record empty and spawn twice.
  std::lock_guard lk(handles_->mu);
  if (handles_->rec) return std::unexpected(PtyError::of(PtyError::Kind::AlreadyStarted));
  auto spawn_fail = [](std::string t) {
    return std::unexpected(PtyError::of(PtyError::Kind::SpawnFailed, std::move(t)));
  };
  for (const auto& a : argv_) {
    if (a.find('\0') != std::string::npos) return spawn_fail("argv element contains a NUL byte");
  }
  auto pair = platform::open_pty_pair(rows_, cols_);
  if (!pair) return spawn_fail(pair.error().message());
  auto master_rec = std::make_shared<pty::Master>();
  // The record now owns the master and closes it on every early return. The slave is a bare number
  // from here on and has to be closed by hand.
  master_rec->fd = pair->master.release();
  master_rec->size = PtySize{rows_, cols_};
  int master = master_rec->fd;
  int slave = pair->slave.release();
  // Reader and writer get duplicates of their own, so each can close its end at its own time
  // without pulling the descriptor from under the other.
  int reader_fd = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  int writer_fd = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (reader_fd < 0 || writer_fd < 0 || cancel < 0) {
    auto e = common::IoError::os_error();
    ::close(slave);
    close_fd(reader_fd);
    close_fd(writer_fd);
    close_fd(cancel);
    return spawn_fail(e.message());
  }
  platform::SpawnRequest req;
  req.argv = argv_;
  if (env_) req.env = platform::env_entries(*env_);
  if (cwd_) req.cwd = cwd_;
  req.fds[0] = req.fds[1] = req.fds[2] = slave;
  // The child must lead a new session to be able to take the slave as its controlling terminal.
  req.group = platform::GroupMode::Session;
  req.controlling_tty = slave;
  req.nice = nice_;
  // The slave is closed right after this, successful or not. While this process held it open, the
  // reader would never see the terminal end.
  auto pid = platform::spawn_with_retries(req);
  ::close(slave);
  if (!pid) {
    close_fd(reader_fd);
    close_fd(writer_fd);
    close_fd(cancel);
    return spawn_fail(pid.error().message());
  }
  auto child = std::make_unique<platform::Child>(*pid, true);
  auto writer = std::make_shared<pty::WriterCell>();
  writer->fd = writer_fd;
  // These pointers address a single counter but share ownership of the whole Counters object, so
  // it lives as long as the reader needs it.
  auto visible =
      std::shared_ptr<std::atomic<std::uint64_t>>(out_counters_, &out_counters_->visible);
  auto control =
      std::shared_ptr<std::atomic<std::uint64_t>>(out_counters_, &out_counters_->control);
  std::jthread reader;
  try {
    reader = std::jthread(pty_reader, reader_fd, cancel, queue_, echo_, visible, control);
  } catch (...) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  handles_->rec = pty::Handles{master_rec, writer, std::move(child), cancel, std::move(reader)};
  return {};
}

// Returns the oldest chunk, an empty optional on timeout, or an error once the stream is closed
// and the queue is empty. Chunks are checked first, so closing loses no output, and a timeout of 0
// simply polls.
PtyResult<std::optional<std::string>> NativePtyProcess::read_chunk(PtyTimeout timeout) {
  auto deadline = deadline_of(timeout);
  std::unique_lock lk(queue_->mu);
  while (true) {
    if (!queue_->chunks.empty()) {
      std::string c = std::move(queue_->chunks.front());
      queue_->chunks.pop_front();
      return std::optional<std::string>(std::move(c));
    }
    if (queue_->closed)
      return std::unexpected(
          PtyError::of(PtyError::Kind::Other, "Pseudo-terminal stream is closed"));
    if (!deadline) {
      queue_->cv.wait(lk);
    } else {
      if (Clock::now() >= *deadline) return std::optional<std::string>{};
      queue_->cv.wait_until(lk, *deadline);
    }
  }
}

// Watches the queue's closed flag. The close methods set that flag too, so true does not prove
// that the reader thread has ended.
bool NativePtyProcess::wait_for_reader_closed(PtyTimeout timeout) {
  auto deadline = deadline_of(timeout);
  std::unique_lock lk(queue_->mu);
  while (!queue_->closed) {
    if (!deadline) {
      queue_->cv.wait(lk);
    } else {
      if (Clock::now() >= *deadline) break;
      queue_->cv.wait_until(lk, *deadline);
    }
  }
  return queue_->closed;
}

PtyResult<void> NativePtyProcess::write(std::string_view bytes, bool submit) {
  // The counters record attempts: they rise even if nothing is running or the write fails, and
  // they use the length before newline translation.
  bytes_written_ += bytes.size();
  if (bytes.find_first_of("\r\n") != std::string_view::npos) ++newline_writes_;
  if (submit) ++submits_;
  std::shared_ptr<pty::WriterCell> writer;
  {
    std::lock_guard lk(handles_->mu);
    if (!handles_->rec) {
      return std::unexpected(PtyError::io(common::IoError::custom(
          common::IoKind::NotConnected, "Pseudo-terminal process is not running")));
    }
    // Copying the shared pointer allows the handles lock to be released before a write that may
    // block, so a close can go on meanwhile. The copy keeps the descriptor open until the write
    // returns.
    writer = handles_->rec->writer;
  }
  std::string data = host::translate_newlines_for_console(bytes);
  // Keeps the bytes of concurrent writes from mixing.
  std::lock_guard wl(writer->mu);
  if (!common::write_all(writer->fd, data))
    return std::unexpected(PtyError::io(common::IoError::os_error()));
  return {};
}

std::optional<std::uint32_t> NativePtyProcess::pid() const {
  std::lock_guard lk(handles_->mu);
  if (!handles_->rec) return std::nullopt;
  return std::uint32_t(handles_->rec->child->pid());
}

// Asks the child while the handles exist and stores a code once there is one. After a close it
// answers from the stored value.
common::Result<std::optional<std::int32_t>, common::IoError> NativePtyProcess::poll_exit_code() {
  std::lock_guard lk(handles_->mu);
  if (handles_->rec) {
    auto r = handles_->rec->child->try_wait();
    if (!r) return std::unexpected(r.error());
    if (*r) rc_->store(**r);
    return *r;
  }
  return rc_->get();
}

PtyResult<std::int32_t> NativePtyProcess::wait(PtyTimeout timeout) {
  if (auto c = rc_->get()) return *c;
  auto deadline = deadline_of(timeout);
  while (true) {
    auto r = poll_exit_code();
    if (!r) return std::unexpected(PtyError::io(r.error()));
    if (*r) return **r;
    // Checked after the poll, so even a timeout of 0 looks at the child once.
    if (deadline && Clock::now() >= *deadline)
      return std::unexpected(PtyError::of(PtyError::Kind::TimedOut));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ending the tree is a full close: the handles go away and the stream closes too. Without a
// running process it succeeds if an exit code is known, and reports NotRunning otherwise.
PtyResult<void> NativePtyProcess::kill_tree() {
  if (pid()) return close_impl();
  if (rc_->get()) return {};
  return std::unexpected(PtyError::of(PtyError::Kind::NotRunning));
}

PtyResult<void> NativePtyProcess::terminate_tree() {
  return kill_tree();
}

PtyResult<void> NativePtyProcess::close_impl() {
  std::optional<pty::Handles> rec;
  {
    std::lock_guard lk(handles_->mu);
    // Taking the record out under the lock makes this call its only owner. A concurrent close
    // finds nothing and returns at once, and the slow work below runs without the lock.
    rec = std::move(handles_->rec);
    handles_->rec.reset();
  }
  if (!rec) {
    queue_->close();
    return {};
  }
  std::optional<common::IoError> err;
  // Reported when no real exit code can be obtained.
  std::int32_t code = -9;
  bool have_code = false;
  rec->child->kill_tree();  // closing the job
  // True means the wait is over, by an exit or by an error; false means the child was still there
  // after two seconds. Only the first round reports its error.
  auto wait_exit = [&](bool report) {
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (true) {
      auto r = rec->child->try_wait();
      if (!r) {
        code = -9;
        if (report && !err) err = r.error();
        return true;
      }
      if (*r) {
        code = **r;
        have_code = true;
        return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  if (!wait_exit(true)) {
    // The tree kill did not end the child in time, so it is killed directly and given another two
    // seconds. NotFound and InvalidInput are not passed on as errors.
    auto k = rec->child->kill();
    if (!k && k.error().kind != common::IoKind::NotFound &&
        k.error().kind != common::IoKind::InvalidInput && !err) {
      err = k.error();
    }
    if (!wait_exit(false)) code = -9;
  }
  (void)have_code;
  rec->writer.reset();
  // The reader ends at end of stream; a process that escaped the tree could hold the terminal
  // open, so the reader is released after a grace period.
  auto closer = start_closer(std::move(*rec), queue_, std::chrono::milliseconds(1500), true);
  // The 1.5 s grace fits into this wait, so the closer is normally joined here. A slower one is
  // kept for a later close or the destructor to collect.
  if (closer->done.wait_for(std::chrono::seconds(2)) == std::future_status::ready)
    closer->thread.join();
  else
    keep_closer(std::move(closer));
  rc_->store(code);
  queue_->close();
  if (err) return std::unexpected(PtyError::io(*err));
  return {};
}

// Kills the child and leaves reaping and joining to a closer, so the caller does not wait for the
// exit. The reader gets 200 ms to pick up remaining output, although the queue is marked closed
// immediately.
void NativePtyProcess::close_nonblocking() {
  std::unique_lock lk(handles_->mu, std::try_to_lock);
  if (!lk.owns_lock()) lk.lock();
  std::optional<pty::Handles> rec = std::move(handles_->rec);
  handles_->rec.reset();
  lk.unlock();
  if (!rec) {
    queue_->close();
    return;
  }
  (void)rec->child->kill();
  rec->writer.reset();
  keep_closer(start_closer(std::move(*rec), queue_, std::chrono::milliseconds(200), false));
  queue_->close();
}

PtyResult<void> NativePtyProcess::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lk(handles_->mu);
  if (!handles_->rec) return std::unexpected(PtyError::of(PtyError::Kind::NotRunning));
  auto& m = *handles_->rec->master;
  std::lock_guard sl(m.size_mu);
  if (auto r = platform::set_window_size(m.fd, rows, cols); !r) {
    return std::unexpected(PtyError::io(r.error()));
  }
  // Recorded only after the terminal accepted the change, so size() does not report a size that
  // was refused.
  m.size = PtySize{rows, cols};
  return {};
}

PtySize NativePtyProcess::size() const {
  std::lock_guard lk(handles_->mu);
  // Without a running terminal this is the size given to create, not the result of an earlier
  // resize.
  if (!handles_->rec) return PtySize{rows_, cols_};
  std::lock_guard sl(handles_->rec->master->size_mu);
  return handles_->rec->master->size;
}

}  // namespace ravelproc
