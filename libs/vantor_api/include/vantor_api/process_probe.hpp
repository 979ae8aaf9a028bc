#pragma once
// Is the process with a given id still running? Opens it with the least access that answers and
// never changes it (a pidfd here, else a signal-0 probe).
#include <sys/types.h>
#include "common/error.hpp"

#include <cstdint>
#include <expected>
#include <utility>

#include "common/io_error.hpp"

namespace vantor_api::process_probe {

enum class ProbeErrorClass : uint8_t { InvalidPid = 0, NoSuchProcess = 1, Os = 3 };

struct ProcessProbeError {
  common::IoError error;
  ProbeErrorClass cls;
  std::string message() const { return error.message(); }
};

class ProcessProbe {
 public:
  ProcessProbe(int pidfd, uint32_t pid, bool can_wait)
      : fd_(pidfd), pid_(pid), can_wait_(can_wait) {}
  ProcessProbe(ProcessProbe&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), pid_(o.pid_), can_wait_(o.can_wait_) {}
  ProcessProbe& operator=(ProcessProbe&&) = delete;
  ~ProcessProbe();
  uint32_t pid() const { return pid_; }
  bool can_wait() const { return can_wait_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  uint32_t pid_;
  bool can_wait_;
};

common::Result<ProcessProbe, ProcessProbeError> open(int32_t pid);
bool is_alive(const ProcessProbe& probe);

}  // namespace vantor_api::process_probe
