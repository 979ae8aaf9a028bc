#include "hooks/block_bad_cmd/hook_entry.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/env_find.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/block_bad_cmd/hook_answer.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "core/path_norm.hpp"
#include "core/selector/selector.hpp"
#include "hooks/block_bad_cmd/dispatch.hpp"
#include "settings/antigravity_cli/hooks.hpp"

namespace dorv::block_bad_cmd {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex preload_mutex;
std::optional<std::string> preloaded;

std::string strip_leading_boms(std::string text) {
  std::size_t at = 0;
  while (text.compare(at, 3, "\xEF\xBB\xBF") == 0) at += 3;
  return at ? text.substr(at) : text;
}

bool tool_payload_event(std::string_view e) {
  return e == "Stop" || e == "PreToolUse" || e == "PostToolUse" || e == "PostToolUseFailure";
}

int translated_run(const HookInvocation& inv, std::optional<HookStdin> pre,
                   const HookServices& services) {
  arm_answer_capture();
  const int code = dispatch_hook_event(inv.event, inv.event_given, std::move(pre), services);
  auto answer = take_captured_answer();
  Json out = antigravity_cli::hooks::translate_hook_output(inv.event, answer, code);
  const std::string line = out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  (void)selector::write_all(STDOUT_FILENO, line);
  return 0;
}

// What the deadline handler writes: made whole before the timer is armed, so the handler itself
// only calls write, open, mkdir and _exit.
struct DeadlineAnswer {
  std::string out;       // the refusal on standard output
  std::string err;       // the notice on standard error; empty for a translated answer
  std::string log_dir;   // the hook log's folder, made owner-only when missing
  std::string log_path;  // the hook log
  std::string log_rest;  // the log line after its "[<unix secs>] "
  int code = 2;
};

std::atomic<const DeadlineAnswer*> armed_answer{nullptr};

// Makes the missing folders of `dir` owner-only; async-signal-safe (the buffer is the caller's).
void make_private_dirs_in_handler(const std::string& dir) {
  char path[PATH_MAX];
  if (dir.size() >= sizeof path) return;
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    const char keep = path[i];
    path[i] = '\0';
    if (::mkdir(path, 0700) == 0) (void)::chmod(path, 0700);
    path[i] = keep;
  }
}

extern "C" void on_decision_deadline(int) {
  const DeadlineAnswer* a = armed_answer.load();
  if (!a) return;
  if (!a->log_path.empty()) {
    int fd = ::open(a->log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
      make_private_dirs_in_handler(a->log_dir);
      fd = ::open(a->log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd >= 0) {
      // "[<unix secs>] " by hand: formatting with the library is not safe in a handler.
      char head[32];
      char digits[24];
      std::size_t n = 0;
      auto secs = static_cast<unsigned long long>(std::max<time_t>(::time(nullptr), 0));
      do {
        digits[n++] = static_cast<char>('0' + secs % 10);
        secs /= 10;
      } while (secs && n < sizeof digits);
      std::size_t h = 0;
      head[h++] = '[';
      while (n) head[h++] = digits[--n];
      head[h++] = ']';
      head[h++] = ' ';
      iovec parts[2] = {{head, h}, {const_cast<char*>(a->log_rest.data()), a->log_rest.size()}};
      (void)::writev(fd, parts, 2);  // one append, so lines of other hooks never interleave
      ::close(fd);
    }
  }
  (void)common::write_all(STDOUT_FILENO, a->out);
  if (!a->err.empty()) (void)common::write_all(STDERR_FILENO, a->err);
  ::_exit(a->code);
}

// A harness that times its hook out runs the call unchecked, so a decision still running well
// before that is refused. The analysis cannot be interrupted where it stands: a timer signal
// writes the refusal itself and ends the process, with the exit status a refusal has. A timer
// rather than a thread, since every decision would otherwise pay for starting one.
class DecisionDeadline {
 public:
  DecisionDeadline(const std::string& event, bool translate) {
    const auto limit = env_seconds("DORV_HOOK_DECISION_DEADLINE_SEC", 10.0);
    std::string m =
        "Blocked: the command is too large to check within the hook's " + seconds_text(limit);
    m += " s limit, so it was refused rather than run unchecked. Split it into smaller commands, "
         "or put long content in a file with a file tool.";
    if (translate) {
      Json answer = antigravity_cli::hooks::translate_hook_output(event, deny_answer(m), 2);
      answer_.out = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    } else {
      answer_.out = deny_answer_line(m);
    }
    answer_.code = translate ? 0 : 2;
    if (!translate) answer_.err = "[block-bad-cmd hook] " + m + "\n";
    if (auto log = hook_log_file()) {
      answer_.log_dir = log->substr(0, log->rfind('/'));
      answer_.log_path = std::move(*log);
    }
    // The refusal text is fixed and holds nothing to redact.
    answer_.log_rest = "pid=" + std::to_string(hook_log_pid()) + " DECISION-DEADLINE-BLOCKED: " + m;
    answer_.log_rest += '\n';
    armed_answer.store(&answer_);
    struct sigaction sa {};
    sa.sa_handler = on_decision_deadline;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGALRM, &sa, &old_action_) != 0) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    itimerval t{};
    t.it_value.tv_sec = static_cast<time_t>(us / 1'000'000);
    t.it_value.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    armed_ = ::setitimer(ITIMER_REAL, &t, nullptr) == 0;
    if (!armed_) (void)::sigaction(SIGALRM, &old_action_, nullptr);
  }
  ~DecisionDeadline() {
    if (armed_) {
      itimerval off{};
      (void)::setitimer(ITIMER_REAL, &off, nullptr);
      (void)::sigaction(SIGALRM, &old_action_, nullptr);
    }
    armed_answer.store(nullptr);
  }
  DecisionDeadline(const DecisionDeadline&) = delete;
  DecisionDeadline& operator=(const DecisionDeadline&) = delete;

 private:
  DeadlineAnswer answer_;
  struct sigaction old_action_ {};
  bool armed_ = false;
};

}  // namespace

std::chrono::nanoseconds env_seconds(std::string_view name, double default_secs) {
  double secs = default_secs;
  if (auto v = common::env::get(name); v && common::utf8::valid(*v) && !v->empty() &&
                                       !common::ascii::is_space(v->front()) &&
                                       v->find_first_of("xX") == std::string::npos) {
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(v->c_str(), &end);
    if (end == v->c_str() + v->size()) secs = d;
  }
  if (std::isnan(secs) || secs < 0.01) secs = 0.01;
  // A day is as long as any harness waits; larger values (also "inf") are held there.
  if (secs > 86400.0) secs = 86400.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

std::string seconds_text(std::chrono::nanoseconds limit) {
  // A whole number of seconds (the default's case) is written as "{:g}" writes it, which it does
  // for every whole number up to a million, without the formatting library.
  constexpr std::int64_t kSecond = 1'000'000'000;
  if (limit.count() % kSecond == 0 && limit.count() / kSecond < 1'000'000)
    return std::to_string(limit.count() / kSecond);
  return fmt::format("{:g}", std::chrono::duration<double>(limit).count());
}

void set_preloaded_hook_input(std::string text) {
  std::lock_guard lk(preload_mutex);
  if (!preloaded) preloaded = std::move(text);
}

HookStdin read_hook_stdin() {
  {
    std::lock_guard lk(preload_mutex);
    if (preloaded) return HookStdin{*preloaded, {}, std::nullopt};
  }
  const auto idle = env_seconds("DORV_HOOK_STDIN_IDLE_TIMEOUT_SEC", 0.25);
  const auto deadline_len = env_seconds("DORV_HOOK_STDIN_DEADLINE_SEC", 2.0);
  // One poll-and-read loop: a harness may keep its end of the pipe open, so every read waits
  // only as long as the limits still allow.
  HookStdin out;
  // Read straight into the text's own room: a payload is a few hundred bytes, and a large buffer
  // on the stack would put every later frame of the decision on fresh pages.
  std::string buf;
  const auto start = Clock::now();
  const auto deadline = start + deadline_len;
  std::optional<Clock::time_point> idle_deadline;
  std::optional<std::string_view> reason;
  for (;;) {
    const bool overall = !idle_deadline || deadline < *idle_deadline;
    const auto wake = overall ? deadline : *idle_deadline;
    const std::string_view which = overall ? "deadline" : "idle";
    const auto now = Clock::now();
    if (now >= wake) {
      reason = which;
      break;
    }
    // Rounded up, so a wait never ends just short of its limit and spins.
    const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>((left_us + 999) / 1000));
    if (ready < 0 && errno != EINTR) {
      out.diagnostics.push_back(std::string("stdin_read_error mode=threaded error=") +
                                std::strerror(errno));
      break;
    }
    if (ready <= 0) continue;
    if (buf.capacity() - buf.size() < 1024)
      buf.reserve(std::max<std::size_t>(4096, buf.capacity() * 2));
    // At most 64 KiB a read, as the pipe holds: a payload cut at the limit keeps its length. The
    // room is read into as it stands, never cleared first.
    const std::size_t at = buf.size();
    ssize_t n = 0;
    int read_errno = 0;
    buf.resize_and_overwrite(std::min(buf.capacity(), at + 65536), [&](char* p, std::size_t len) {
      n = ::read(STDIN_FILENO, p + at, len - at);
      read_errno = errno;
      return at + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0 && (read_errno == EINTR || read_errno == EAGAIN)) continue;
    if (n < 0) {
      out.diagnostics.push_back(std::string("stdin_read_error mode=threaded error=") +
                                std::strerror(read_errno));
      break;
    }
    if (n == 0) break;
    if (buf.size() > kHookStdinMaxBytes) {
      reason = "max_bytes";
      break;
    }
    idle_deadline = Clock::now() + idle;
  }
  if (reason)
    out.diagnostics.push_back("stdin_read_incomplete mode=threaded reason=" + std::string(*reason) +
                              " bytes=" + std::to_string(buf.size()));
  out.incomplete_reason = reason;
  out.text =
      strip_leading_boms(common::utf8::valid(buf) ? std::move(buf) : common::utf8::lossy(buf));
  return out;
}

int run_hook(const HookInvocation& inv, const HookServices& services) {
  const bool decides = inv.event == "PreToolUse";
  // A decision changes no variable of its own environment and reads many.
  const common::env::FrozenLookups env_of_this_decision;
  const path_norm::LenientMemo paths_of_this_decision;
  const HookLogHold log_of_this_decision;
  std::optional<DecisionDeadline> watchdog;
  if (inv.format == HookFormat::Auto && tool_payload_event(inv.event)) {
    HookStdin in = read_hook_stdin();
    // The parser keeps its own stack, so even a hostile nesting depth is read safely here.
    Json payload = Json::parse(in.text, nullptr, false);
    const bool agy =
        !payload.is_discarded() && antigravity_cli::hooks::is_antigravity_payload(payload);
    if (decides) watchdog.emplace(inv.event, agy);
    if (agy) return translated_run(inv, std::move(in), services);
    if (!payload.is_discarded()) in.payload = std::make_shared<Json>(std::move(payload));
    return dispatch_hook_event(inv.event, inv.event_given, std::move(in), services);
  }
  if (decides) watchdog.emplace(inv.event, inv.format == HookFormat::Antigravity);
  if (inv.format == HookFormat::Antigravity) return translated_run(inv, std::nullopt, services);
  return dispatch_hook_event(inv.event, inv.event_given, std::nullopt, services);
}

}  // namespace dorv::block_bad_cmd
