/*
 * Catches fatal signals and writes a crash record, prepared ahead of time, to a file that is
 * already open. install builds a shared CrashHandle, or joins the living one, and hands out a
 * CrashGuard that holds a share of it. Metadata updates and the optional sampler thread fill the
 * inactive buffer and flip the index, while the signal handler patches the active buffer and
 * writes it out. In the installing process, releasing the last guard restores the earlier signal
 * actions, then stops the sampler and removes the pending file.
 */
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include "common/ascii.hpp"
#include "common/error.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "vantor_api/crash.hpp"
#include "vantor_api/snapshot.hpp"

namespace vantor_api::crash {

namespace stdfs = std::filesystem;
using spool::kRecordSize;
using spool::Record;

namespace {

// A signal's place in this list is also its place in g_previous, so the two must keep the same
// length and order; the loops below count to 5 by hand.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kRegArea = 3712;

// Shared by the installing code, the sampler and the crash path. The crash path only reads
// `active` and writes that buffer; publishers write the other one and then flip the index.
struct CrashState {
  alignas(64) Record buffers[2];
  std::atomic<int> active{0};
  // Highest id published so far, guarded by state_mu.
  uint64_t generation = 0;
  int fd = -1;
  pid_t pid = 0;
  // Master copy holding both the latest metadata and the latest snapshot. Each publisher changes
  // its own part and copies the whole, so neither wipes out the other's work.
  Record tmpl{};
  std::mutex template_mu;
  std::mutex state_mu;
  std::mutex sampler_mu;
  std::condition_variable sampler_cv;
  bool stop = false;
  std::atomic<bool> crash_write{false}, writing{false}, capture{false}, sampler_ended{false};
};

std::atomic<pid_t> g_install_pid{0};
std::mutex g_install_mu;
// Weak, so that the handle lives by its guards and does not outlast them.
std::weak_ptr<CrashHandle> g_handle;
std::atomic<CrashState*> g_state{nullptr};
std::atomic<int> g_running{0};
struct sigaction g_previous[5];

int signal_index(int sig) {
  for (int i = 0; i < 5; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void store64(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}
void store32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

void on_fatal_signal(int sig, siginfo_t* info, void* uctx);

void install_action(int sig) {
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // NODEFER: re-raising inside the handler reaches the previous handler at once.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  ::sigaction(sig, &sa, nullptr);
}

// Async-signal-safe only: no allocation, no locks, no formatting.
void on_fatal_signal(int sig, siginfo_t* info, void* uctx) {
  int saved_errno = errno;
  // Counted before g_state is read, so a handler that detach_hooks misses in the count finds a
  // null state instead.
  g_running.fetch_add(1);
  CrashState* s = g_state.load();
  bool expected = false;
  // A forked child inherits the handler but has another pid, so it leaves the parent's file alone.
  // The exchange admits one writer at a time: a second crash meanwhile, even a fault inside this
  // block, skips the record and goes on to the previous action.
  if (s && s->pid == pid_t(::syscall(SYS_getpid)) &&
      s->crash_write.compare_exchange_strong(expected, true)) {
    s->writing.store(true);
    uint8_t* buf = s->buffers[s->active.load()].data();
    bool abort = sig == SIGABRT;
    // These fixed offsets must match the ones parse_record reads.
    store64(buf + 24, uint64_t(::syscall(SYS_gettid)));
    store64(buf + 32, abort ? kAbortCode : uint64_t(int64_t(sig)));
    store64(buf + 40, abort || !info ? 0 : uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)));
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Milliseconds since the epoch: 1700000000 s and 123456789 ns give 1700000000123.
    store64(buf + 48, uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000);
    uint32_t reg_len = 0;
    if (!abort && uctx) {
      // Cut to the 3712 bytes between offset 11136 and the arguments at 14848; the stored length
      // tells the reader how much to take.
      reg_len = uint32_t(std::min(sizeof(ucontext_t), kRegArea));
      std::memcpy(buf + 11136, uctx, reg_len);
    }
    store32(buf + 60, reg_len);
    // One full-size write at offset 0 turns the empty file into one that sweep_stale keeps, and a
    // later crash overwrites it instead of appending.
    ssize_t w = ::pwrite(s->fd, buf, kRecordSize, 0);
    (void)w;
    s->writing.store(false);
    s->crash_write.store(false);
  }
  g_running.fetch_sub(1);
  int idx = signal_index(sig);
  ::sigaction(sig, &g_previous[idx], nullptr);
  errno = saved_errno;
  // A code of zero or below means the signal was sent, as by kill or raise. It will not recur when
  // the handler returns, so it has to be raised again.
  bool sent = !info || info->si_code <= 0;
  if (sig == SIGABRT || sent) {
    ::raise(sig);
    // Reached when the previous action let the process live; capture is armed again for the next
    // signal.
    install_action(sig);
  }
  // A hardware fault returns and faults again, now into the previous handler or the default.
}

bool env_disables() {
  auto v = common::env::get("VANTOR_API_NO_CRASH_HANDLER");
  if (!v) return false;
  const std::string l = common::ascii::lower(*v);
  return l == "1" || l == "true" || l == "yes";
}

}  // namespace

struct CrashHandle {
  std::unique_ptr<CrashState> state;
  std::mutex registry_mu;
  std::map<uint64_t, CrashMetadata> registry;
  uint64_t next_id = 1;
  std::jthread sampler;
  stdfs::path pending_path;
  pid_t installer = 0;
  bool hooks_attached = false;

  // Callers hold registry_mu. Ids double as publish generations, so a larger one is newer, and 0
  // is skipped because generation starts there.
  uint64_t take_id() {
    uint64_t id = next_id++;
    if (next_id == 0) next_id = 1;
    return id;
  }

  // Ids are taken under registry_mu but published after it is released, so calls can arrive out of
  // order. If 6 is published before 5, the call for 5 returns without changing anything.
  void publish(const CrashMetadata& m, uint64_t gen) {
    CrashState& s = *state;
    std::lock_guard sl(s.state_mu);
    if (s.generation >= gen) return;
    // The lock order is state_mu, then template_mu, as in sampler_loop. Holding state_mu until the
    // flip keeps two publishers from choosing the same inactive buffer.
    std::lock_guard tl(s.template_mu);
    spool::write_metadata(s.tmpl, m);
    int inactive = 1 - s.active.load();
    s.buffers[inactive] = s.tmpl;
    s.generation = gen;
    s.active.store(inactive);
  }

  // The old actions are saved and the state is set before a handler goes in, since a signal may
  // arrive right after the first install_action and needs both.
  void attach_hooks() {
    for (int i = 0; i < 5; ++i) ::sigaction(kSignals[i], nullptr, &g_previous[i]);
    g_state.store(state.get());
    for (int sig : kSignals) install_action(sig);
    hooks_attached = true;
  }

  // Once the count reaches zero after the state is cleared, no handler still uses the buffers or
  // the descriptor.
  void detach_hooks() {
    g_state.store(nullptr);
    while (g_running.load() != 0) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    hooks_attached = false;
  }

  void sampler_loop(std::chrono::nanoseconds interval, std::chrono::nanoseconds max_interval) {
    common::set_thread_name("rv-crash-sampler");
    CrashState& s = *state;
    auto wait = interval;
    std::chrono::nanoseconds last_capture{0};
    std::optional<snapshot::ProcessSnapshot> previous;
    for (;;) {
      {
        std::unique_lock lk(s.sampler_mu);
        if (s.stop) break;
        s.sampler_cv.wait_for(lk, wait, [&] { return s.stop; });
        if (s.stop) break;
      }
      if (!s.writing.load()) {
        s.capture.store(true);
        auto t0 = std::chrono::steady_clock::now();
        auto snap = snapshot::capture_process();
        last_capture = std::chrono::steady_clock::now() - t0;
        s.capture.store(false);
        if (snap) {
          bool same = previous && previous->threads == snap->threads &&
                      previous->modules.size() == snap->modules.size();
          // An unchanged process is sampled less and less often: with a 1 s interval and an 8 s
          // maximum the waits run 1, 2, 4, 8, 8. A change in the threads or the module count goes
          // back to the interval.
          wait = same ? std::min(wait * 2, max_interval) : interval;
          // Asked again because a crash may have begun during the capture.
          if (!s.writing.load()) {
            std::vector<std::string> names;
            for (auto& m : snap->modules) names.push_back(m.record_text());
            std::vector<spool::CrashThread> threads;
            for (auto& t : snap->threads) {
              spool::CrashThread ct{t.thread_id, {}};
              for (auto& f : t.frames) ct.frames.push_back({f.module, f.value});
              threads.push_back(std::move(ct));
            }
            std::lock_guard sl(s.state_mu);
            std::lock_guard tl(s.template_mu);
            spool::write_snapshot(s.tmpl, names, threads);
            int inactive = 1 - s.active.load();
            s.buffers[inactive] = s.tmpl;
            s.active.store(inactive);
            previous = std::move(*snap);
          }
        }
      }
      // Keeps sampling to about one percent of the time, even past max_interval: a 50 ms capture
      // forces a wait of at least 5 s.
      wait = std::max(wait, last_capture * 100);
    }
    s.sampler_ended.store(true);
  }

  ~CrashHandle() {
    if (installer != ::getpid()) {
      // Inherited across fork: the parent's hooks and sampler are not ours to touch, and the
      // sampler thread does not exist here, so its handle is only let go.
      if (sampler.joinable()) sampler.detach();
      return;
    }
    {
      std::lock_guard lk(g_install_mu);
      if (hooks_attached) detach_hooks();
    }
    {
      std::lock_guard lk(state->sampler_mu);
      // Set under sampler_mu so that the sampler cannot miss it between testing stop and going to
      // sleep.
      state->stop = true;
    }
    state->sampler_cv.notify_all();
    if (sampler.joinable()) sampler.join();
    ::unlink(pending_path.c_str());
    ::close(state->fd);
  }
};

// Works for the calling thread only and keeps an alternate stack that is already set. The handler
// needs one to run after a stack overflow.
void ensure_thread_alt_stack() {
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_sp) return;
  size_t size = std::max<size_t>(65536, SIGSTKSZ);
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  // The stack stays for the thread's life: a handler may run on it at any time.
  if (::sigaltstack(&ss, nullptr) != 0) ::munmap(mem, size);
}

common::Result<CrashGuard, CrashError> install(const CrashHandlerOptions& options, bool disabled,
                                               CrashMetadata metadata) {
  using C = CrashError::Case;
  if (disabled || env_disables()) return CrashGuard{};
  if (options.max_interval && (options.interval <= std::chrono::nanoseconds::zero() ||
                               *options.max_interval < options.interval))
    return std::unexpected(CrashError{
        C::Intervals, "crash sampler intervals must be positive, with max_interval >= interval"});
  pid_t me = ::getpid();
  pid_t recorded = 0;
  // The first call records the pid and later calls in that process match it. A forked child finds
  // its parent's pid here and is refused.
  if (!g_install_pid.compare_exchange_strong(recorded, me) && recorded != me)
    return std::unexpected(
        CrashError{C::Forked, "crash capture was inherited across fork; exec before reinstalling"});

  std::lock_guard lk(g_install_mu);
  ensure_thread_alt_stack();
  // A living handle is shared: only the new metadata is used, while the spool folder and sampler
  // settings of the first installation stay in force.
  if (auto h = g_handle.lock()) {
    if (!h->hooks_attached) h->attach_hooks();
    uint64_t id;
    {
      std::lock_guard rl(h->registry_mu);
      id = h->take_id();
      h->registry.emplace(id, metadata);
    }
    h->publish(metadata, id);
    CrashGuard g;
    g.active_ = true;
    g.id_ = id;
    g.handle_ = h;
    return g;
  }

  auto dir = options.spool_dir.value_or(spool::default_spool_dir());
  auto prepared = spool::prepare_spool(dir, metadata);
  if (!prepared)
    return std::unexpected(
        CrashError{C::Spool, "cannot prepare crash spool: " + prepared.error().message()});
  auto h = std::make_shared<CrashHandle>();
  h->state = std::make_unique<CrashState>();
  // Both buffers start complete, so a crash before the first publish still writes the header,
  // metadata and arguments.
  h->state->buffers[0] = prepared->record;
  h->state->buffers[1] = prepared->record;
  h->state->tmpl = prepared->record;
  h->state->fd = prepared->fd;
  h->state->pid = me;
  h->pending_path = prepared->pending_path;
  h->installer = me;
  h->attach_hooks();
  if (options.max_interval) {
    try {
      // The thread gets a raw pointer because a shared one would keep the handle alive and its
      // destructor, which joins this thread, would not run.
      h->sampler = std::jthread([raw = h.get(), iv = options.interval, mx = *options.max_interval] {
        raw->sampler_loop(iv, mx);
      });
    } catch (const std::system_error& e) {
      h->detach_hooks();
      return std::unexpected(
          CrashError{C::Sampler, std::string("cannot start crash snapshot sampler: ") + e.what()});
    }
  }
  {
    std::lock_guard rl(h->registry_mu);
    uint64_t id = h->take_id();
    h->registry.emplace(id, metadata);
  }
  g_handle = h;
  CrashGuard g;
  g.active_ = true;
  // The first take_id of a fresh handle returns 1.
  g.id_ = 1;
  g.handle_ = std::move(h);
  return g;
}

void release_guard(CrashGuard& guard) {
  if (!guard.active_) return;
  auto h = std::move(guard.handle_);
  guard.active_ = false;
  std::optional<std::pair<uint64_t, CrashMetadata>> republish;
  {
    std::lock_guard rl(h->registry_mu);
    // Must be decided before the erase. With guards 1 and 2, releasing 2 publishes the metadata of
    // 1 again under the new id 3, as publish would reject 1; releasing 1 changes nothing in the
    // record.
    bool newest = !h->registry.empty() && h->registry.rbegin()->first == guard.id_;
    h->registry.erase(guard.id_);
    if (newest && !h->registry.empty())
      republish.emplace(h->take_id(), h->registry.rbegin()->second);
  }
  if (republish) h->publish(republish->second, republish->first);
  // Dropping the last reference shuts the handler down and deletes the pending file.
  h.reset();
}

// Clearing the source's flag makes its destructor do nothing, so each registration is released
// once.
CrashGuard::CrashGuard(CrashGuard&& o) noexcept
    : active_(std::exchange(o.active_, false)), id_(o.id_), handle_(std::move(o.handle_)) {}

CrashGuard& CrashGuard::operator=(CrashGuard&& o) noexcept {
  if (this != &o) {
    release_guard(*this);
    active_ = std::exchange(o.active_, false);
    id_ = o.id_;
    handle_ = std::move(o.handle_);
  }
  return *this;
}

CrashGuard::~CrashGuard() {
  release_guard(*this);
}

// Empty for a guard that holds no handle, such as one from a disabled install.
stdfs::path CrashGuard::pending_path() const {
  return handle_ ? handle_->pending_path : stdfs::path();
}

}  // namespace vantor_api::crash
