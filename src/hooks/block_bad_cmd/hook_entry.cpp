#include "hooks/block_bad_cmd/hook_entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/stop_wait.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/block_bad_cmd/hook_answer.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "core/selector/selector.hpp"
#include "hooks/block_bad_cmd/dispatch.hpp"
#include "settings/antigravity_cli/hooks.hpp"

namespace dorv::block_bad_cmd {

namespace {

using Clock = std::chrono::steady_clock;

struct Message {
  enum class Kind { Chunk, End, Error } kind;
  std::string bytes;  // the chunk, or the error's text
};

struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool receiver_gone = false;
};

std::mutex preload_mutex;
std::optional<std::string> preloaded;

void reader_loop(std::shared_ptr<Channel> ch) {
  for (;;) {
    std::string buf(65536, '\0');
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    Message msg;
    if (n < 0) {
      msg = {Message::Kind::Error, std::strerror(errno)};
    } else if (n == 0) {
      msg = {Message::Kind::End, {}};
    } else {
      buf.resize(static_cast<std::size_t>(n));
      msg = {Message::Kind::Chunk, std::move(buf)};
    }
    const bool last = msg.kind != Message::Kind::Chunk;
    {
      std::lock_guard lk(ch->m);
      if (ch->receiver_gone) return;
      ch->queue.push_back(std::move(msg));
    }
    ch->cv.notify_one();
    if (last) return;
  }
}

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

// A harness that times its hook out runs the call unchecked, so a decision still running well
// before that is refused. The analysis cannot be interrupted where it stands: the watchdog writes
// the refusal itself and ends the process, with the exit status a refusal has.
std::jthread decision_watchdog(std::string event, bool translate) {
  const auto limit = env_seconds("DORV_HOOK_DECISION_DEADLINE_SEC", 10.0);
  return std::jthread([limit, event = std::move(event), translate](std::stop_token stop) {
    common::set_thread_name("hook-deadline");
    if (!common::sleep_unless_stopped(stop, limit)) return;
    const std::string m = fmt::format(
        "Blocked: the command is too large to check within the hook's {:g} s limit, so it was "
        "refused rather than run unchecked. Split it into smaller commands, or put long content "
        "in a file with a file tool.",
        std::chrono::duration<double>(limit).count());
    append_hook_log("DECISION-DEADLINE-BLOCKED: " + m);
    Json answer = deny_answer(m);
    if (translate) answer = antigravity_cli::hooks::translate_hook_output(event, answer, 2);
    (void)common::write_all(STDOUT_FILENO,
                            answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    if (translate) ::_exit(0);
    (void)common::write_all(STDERR_FILENO, "[block-bad-cmd hook] " + m + "\n");
    ::_exit(2);
  });
}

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
  auto ch = std::make_shared<Channel>();
  // Detached on purpose: a harness may keep its end of the pipe open, and a thread blocked in
  // read() cannot be stopped; it holds only its own share of the channel and dies with the process.
  std::thread(reader_loop, ch).detach();

  HookStdin out;
  std::string buf;
  const auto start = Clock::now();
  const auto deadline = start + deadline_len;
  std::optional<Clock::time_point> idle_deadline;
  std::optional<std::string_view> reason;
  {
    std::unique_lock lk(ch->m);
    for (;;) {
      const bool overall = !idle_deadline || deadline < *idle_deadline;
      const auto wake = overall ? deadline : *idle_deadline;
      const std::string_view which = overall ? "deadline" : "idle";
      if (Clock::now() >= wake) {
        reason = which;
        break;
      }
      if (!ch->cv.wait_until(lk, wake, [&] { return !ch->queue.empty(); })) {
        reason = which;
        break;
      }
      Message msg = std::move(ch->queue.front());
      ch->queue.pop_front();
      if (msg.kind == Message::Kind::End) break;
      if (msg.kind == Message::Kind::Error) {
        out.diagnostics.push_back("stdin_read_error mode=threaded error=" + msg.bytes);
        break;
      }
      buf += msg.bytes;
      if (buf.size() > kHookStdinMaxBytes) {
        reason = "max_bytes";
        break;
      }
      idle_deadline = Clock::now() + idle;
    }
    ch->receiver_gone = true;
  }
  if (reason)
    out.diagnostics.push_back("stdin_read_incomplete mode=threaded reason=" + std::string(*reason) +
                              " bytes=" + std::to_string(buf.size()));
  out.incomplete_reason = reason;
  out.text = strip_leading_boms(common::utf8::lossy(buf));
  return out;
}

int run_hook(const HookInvocation& inv, const HookServices& services) {
  const bool decides = inv.event == "PreToolUse";
  std::jthread watchdog;
  if (inv.format == HookFormat::Auto && tool_payload_event(inv.event)) {
    HookStdin in = read_hook_stdin();
    // The parser keeps its own stack, so even a hostile nesting depth is read safely here.
    Json payload = Json::parse(in.text, nullptr, false);
    const bool agy =
        !payload.is_discarded() && antigravity_cli::hooks::is_antigravity_payload(payload);
    if (decides) watchdog = decision_watchdog(inv.event, agy);
    if (agy) return translated_run(inv, std::move(in), services);
    if (!payload.is_discarded()) in.payload = std::make_shared<Json>(std::move(payload));
    return dispatch_hook_event(inv.event, inv.event_given, std::move(in), services);
  }
  if (decides) watchdog = decision_watchdog(inv.event, inv.format == HookFormat::Antigravity);
  if (inv.format == HookFormat::Antigravity) return translated_run(inv, std::nullopt, services);
  return dispatch_hook_event(inv.event, inv.event_given, std::nullopt, services);
}

}  // namespace dorv::block_bad_cmd
