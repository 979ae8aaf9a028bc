#include "gateway/codex_bridge/upstream_sockets.hpp"

#include <sys/socket.h>

namespace dorv::codex_bridge {

bool UpstreamSocketRegistry::opened(int fd) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return false;
  fds_.insert(fd);
  return true;
}

void UpstreamSocketRegistry::closed(int fd) {
  // Under the lock, so a descriptor is never cut after it was closed and handed out again.
  std::lock_guard lock(mu_);
  fds_.erase(fd);
}

void UpstreamSocketRegistry::cut_all() {
  std::lock_guard lock(mu_);
  shutting_down_ = true;
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

std::size_t UpstreamSocketRegistry::size() const {
  std::lock_guard lock(mu_);
  return fds_.size();
}

}  // namespace dorv::codex_bridge
