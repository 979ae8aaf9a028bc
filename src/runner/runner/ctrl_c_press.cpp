#include "runner/runner/ctrl_c_press.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <csignal>

#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "runner/session/ctrl_c_recorder.hpp"
#include "runner/session/pty_pump.hpp"

using namespace dorv::hold_lines;

namespace dorv::runner {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::atomic<int> g_pipe_write{-1};
struct sigaction g_previous[4];

void on_signal(int signo) {
  const int saved = errno;
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

CtrlCPress on_ctrl_c_press(bool verbose, bool double_press_enabled,
                           std::atomic<bool>& interrupted) {
  auto& rec = session::ctrl_c_recorder();
  const std::uint64_t now = common::unix_ms_now();
  const std::uint64_t previous = rec.last_press_at_ms.exchange(now);
  std::uint64_t gap = 0;
  if (previous != 0) {
    const std::uint64_t again = common::unix_ms_now();
    gap = again > previous ? again - previous : 0;
    rec.elapsed_since_prior_ms.store(std::max<std::uint64_t>(gap, 1));
  }
  const std::uint64_t window = session::ctrl_c_window_ms();
  const bool ends = !double_press_enabled || (previous != 0 && gap <= window) ||
                    !session::double_ctrl_c_required();
  if (ends) {
    rec.press_outcome.store(1);
    if (verbose) session::trace_line("ctrl-c received");
    interrupted.store(true);
    return {true, window};
  }
  rec.press_outcome.store(0);
  if (verbose) session::trace_line("ctrl-c received (first press, soft interrupt)");
  eprint_or_hold(common::log::Level::plain,
                 fmt::format("Ctrl+C \u2014 press again within {}ms to exit", window));
  return {false, window};
}

ConsoleCtrlHandler::ConsoleCtrlHandler(std::atomic<bool>& interrupted, bool verbose,
                                       bool double_press_enabled) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // no handler: signals keep their defaults
  g_pipe_write.store(pipe_[1]);
  const int read_fd = pipe_[0];
  thread_ =
      std::jthread([read_fd, &interrupted, verbose, double_press_enabled](std::stop_token st) {
        common::set_thread_name("dorv-ctrl-handler");
        while (!st.stop_requested()) {
          pollfd p{read_fd, POLLIN, 0};
          const int r = ::poll(&p, 1, 100);
          if (r <= 0) continue;
          unsigned char signo = 0;
          if (::read(read_fd, &signo, 1) != 1) continue;
          session::record_console_ctrl_code(session::console_ctrl_code_for_signal(signo));
          if (signo == SIGINT)
            on_ctrl_c_press(verbose, double_press_enabled, interrupted);
          else
            interrupted.store(true);
        }
      });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
}

ConsoleCtrlHandler::~ConsoleCtrlHandler() {
  if (pipe_[0] < 0) return;
  for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_pipe_write.store(-1);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace dorv::runner
