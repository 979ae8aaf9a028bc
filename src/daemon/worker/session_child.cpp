#include "daemon/worker/session_child.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include "core/process_scan/scan.hpp"

namespace dorv::daemon::worker {

std::optional<std::uint32_t> SessionChild::pid() const {
  if (pty_) return pty_->pid();
  if (sub_) return sub_->pid();
  return std::nullopt;
}

void signal_process(std::uint32_t pid, Signal signal) {
  if (pid == 0) return;
  const auto table = process_scan::process_table();
  if (!table.contains(pid)) return;
  const int sig = signal == Signal::Kill ? SIGKILL : SIGTERM;
  const auto descendants = process_scan::collect_descendant_pids(table, pid);
  for (auto it = descendants.rbegin(); it != descendants.rend(); ++it)
    ::kill(static_cast<pid_t>(*it), sig);
  ::kill(static_cast<pid_t>(pid), sig);
  if (signal == Signal::Kill) ::kill(static_cast<pid_t>(pid), sig);
}

void SessionChild::terminate() {
  using namespace std::chrono_literals;
  if (auto p = pid()) {
    signal_process(*p, Signal::Term);
    std::this_thread::sleep_for(150ms);
    signal_process(*p, Signal::Kill);
  }
  if (pty_) {
    (void)pty_->terminate_tree();
    std::this_thread::sleep_for(150ms);
    (void)pty_->kill_tree();
    (void)pty_->close_impl();
  } else if (sub_) {
    (void)sub_->kill();
  }
}

void SessionChild::write_input(std::string_view bytes, bool submit) {
  if (pty_) (void)pty_->write(bytes, submit);
}

void SessionChild::resize(std::uint16_t rows, std::uint16_t cols) {
  if (pty_) (void)pty_->resize(rows, cols);
}

}  // namespace dorv::daemon::worker
