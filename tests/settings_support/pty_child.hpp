#pragma once
// Runs a function in a child whose terminal is a real pseudo-terminal; the test types keys into
// the master side and reads everything the child drew.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace dorv::test {

struct PtyRun {
  int exit_code = -1;
  std::string output;
};

inline void drain_into(int fd, std::string& out, int ms) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

// `body` gets the slave descriptor and returns the child's exit code. Each key is written after
// a short pause so the child has drawn before it reads; with `ready`, the first key waits until the
// child has written that text (up to 90 s, or `limit` if longer: a loaded machine can take that
// long to reach a prompt, and a key typed before it is lost). The child gets `limit` to exit after
// the last key before it is killed.
inline PtyRun run_in_pty(const std::function<int(int)>& body, const std::vector<std::string>& keys,
                         std::chrono::milliseconds limit = std::chrono::seconds(6),
                         const std::string& ready = {}) {
  int master = -1, slave = -1;
  winsize ws{24, 80, 0, 0};
  PtyRun r;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::_exit(body(slave));
  }
  ::close(slave);
  drain_into(master, r.output, 300);
  const auto ready_limit = std::max<std::chrono::milliseconds>(limit, std::chrono::seconds(90));
  for (auto end = std::chrono::steady_clock::now() + ready_limit;
       !ready.empty() && r.output.find(ready) == std::string::npos &&
       std::chrono::steady_clock::now() < end;)
    drain_into(master, r.output, 50);
  for (const auto& k : keys) {
    (void)::write(master, k.data(), k.size());
    drain_into(master, r.output, 150);
  }
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    drain_into(master, r.output, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      break;
    }
  }
  if (r.exit_code == -1) {
    if (std::getenv("PTY_DEBUG")) {
      std::string cmd = "cat /proc/" + std::to_string(pid) + "/stat /proc/" + std::to_string(pid) +
                        "/wchan; echo; cat /proc/" + std::to_string(pid) + "/stack 2>/dev/null";
      (void)std::system(cmd.c_str());
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  drain_into(master, r.output, 20);
  ::close(master);
  return r;
}

}  // namespace dorv::test
