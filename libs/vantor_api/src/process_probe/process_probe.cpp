#include "vantor_api/process_probe.hpp"
#include "common/error.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace vantor_api::process_probe {

ProcessProbe::~ProcessProbe() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<ProcessProbe, ProcessProbeError> open(int32_t pid) {
  if (pid <= 0)
    return std::unexpected(ProcessProbeError{
        common::IoError::custom(common::IoKind::Other,
                                "pid outside the range a host issues for a single process"),
        ProbeErrorClass::InvalidPid});
  auto no_such = [] {
    return std::unexpected(
        ProcessProbeError{common::IoError::custom(common::IoKind::Other, "no such process"),
                          ProbeErrorClass::NoSuchProcess});
  };
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return ProcessProbe(fd, uint32_t(pid), true);
  if (errno == ESRCH) return no_such();
  // Without pidfds the signal-0 probe still answers; EPERM means the process exists.
  if (::kill(pid, 0) == 0 || errno == EPERM) return ProcessProbe(-1, uint32_t(pid), false);
  if (errno == ESRCH) return no_such();
  return std::unexpected(
      ProcessProbeError{common::IoError::from_errno(errno), ProbeErrorClass::Os});
}

bool is_alive(const ProcessProbe& probe) {
  if (probe.can_wait()) {
    pollfd p{probe.fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    return !(rc > 0 && (p.revents & POLLIN));
  }
  if (::kill(pid_t(probe.pid()), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its exit status is left.
  std::ifstream f("/proc/" + std::to_string(probe.pid()) + "/stat");
  std::string stat;
  std::getline(f, stat);
  auto close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size()) return stat[close + 2] != 'Z';
  return true;
}

}  // namespace vantor_api::process_probe
