/*
 * Makes the daemon's start visible and lets a crash leave a trace in daemon.stderr.log. Phases
 * become events with the milliseconds since StartupPhases::start, and a failed phase hands back
 * exit code 1. Text reaches the log by two routes: through descriptor 2 once
 * redirect_stderr_to_log has pointed it there, and before that by opening the path separately. The
 * flag g_redirected chooses between them, so it must stay true to the state of descriptor 2.
 */
#include "daemon/startup_phases/startup_phases.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/write_all.hpp"
#include "daemon/daemon_events/daemon_events.hpp"

namespace dorv::daemon::startup_phases {

namespace fs = std::filesystem;

namespace {
std::atomic<bool> g_redirected{false};
std::once_flag g_hook_once;
// Filled before the handlers are installed, so a crash report has no path to build. A path over
// 4095 bytes is cut.
char g_panic_log[4096];

std::uint64_t elapsed_ms(const StartupPhases& p) {
  auto d = std::chrono::steady_clock::now() - p.start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void write_raw(int fd, const char* s) {
  (void)common::write_all(fd, s);
}

void report(const char* what) {
  char name[64] = "<unnamed>";
  const std::string_view t = common::thread_name();
  if (!t.empty()) std::snprintf(name, sizeof name, "%.*s", static_cast<int>(t.size()), t.data());
  char line[512];
  std::snprintf(line, sizeof line, "[dorv] daemon panic in thread '%s': %s\ndisabled backtrace\n",
                name, what);
  if (!g_redirected.load()) {
    int fd = ::open(g_panic_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_raw(fd, line);
      ::close(fd);
    }
  } else {
    write_raw(2, line);
  }
}

// Restores the default action and raises the same signal again, so the process still dies of it
// and its parent sees the real cause.
void on_fatal_signal(int sig) {
  report(sig == SIGSEGV   ? "fatal signal SIGSEGV"
         : sig == SIGABRT ? "fatal signal SIGABRT"
                          : "fatal signal");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

bool stderr_redirected() {
  return g_redirected.load();
}

fs::path stderr_log_path(const fs::path& state) {
  return state / "daemon.stderr.log";
}

void phase_done(const StartupPhases& p, std::string_view phase) {
  daemon_events::emit_event(p.state, "daemon_startup_phase",
                            {{"phase", std::string(phase)}, {"elapsed_ms", elapsed_ms(p)}});
}

int phase_failed(const StartupPhases& p, std::string_view phase, std::string_view message) {
  common::log::plain("{}", message);
  if (!g_redirected.load())
    append_to_stderr_log(stderr_log_path(p.state),
                         common::log::format_message(common::log::Level::plain, message));
  daemon_events::emit_event(p.state, "daemon_start_failed",
                            {{"phase", std::string(phase)},
                             {"elapsed_ms", elapsed_ms(p)},
                             {"error", std::string(message)}});
  return 1;
}

void append_to_stderr_log(const fs::path& log, std::string_view text) {
  (void)daemon_events::rotate_if_larger(log, kStderrLogLimit);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line(text);
  line.push_back('\n');
  write_raw(fd, line.c_str());
  ::close(fd);
}

void redirect_stderr_to_log(const fs::path& state) {
  const fs::path log = stderr_log_path(state);
  struct stat st {};
  // Repeated calls end here while the log exists and is under 262144 bytes. If it was removed or
  // has reached the limit, the path is opened afresh, because descriptor 2 would otherwise stay on
  // the old file.
  if (g_redirected.load() && ::stat(log.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) < kStderrLogLimit)
    return;
  (void)daemon_events::rotate_if_larger(log, kStderrLogLimit);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // dup2 leaves descriptor 2 without close-on-exec, so child processes inherit the log as standard
  // error unless they replace it.
  if (fd < 0 || ::dup2(fd, 2) < 0) {
    common::log::plain("daemon stderr redirect to {} failed: {}", log.c_str(),
                       std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  ::close(fd);
  g_redirected.store(true);
}

void install_daemon_panic_hook(const fs::path& state) {
  // The first call fixes the log path; a later one with another state directory changes nothing.
  std::call_once(g_hook_once, [&] {
    std::snprintf(g_panic_log, sizeof g_panic_log, "%s", stderr_log_path(state).c_str());
    std::set_terminate([] {
      const char* what = "internal failure";
      // Lives outside the try block because what points into it until report has run.
      std::string text;
      if (auto e = std::current_exception()) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          text = ex.what();
          what = text.c_str();
        } catch (...) {
        }
      }
      report(what);
      std::abort();
    });
    ::signal(SIGSEGV, on_fatal_signal);
    ::signal(SIGBUS, on_fatal_signal);
    ::signal(SIGABRT, on_fatal_signal);
  });
}

}  // namespace dorv::daemon::startup_phases
