#include "daemon/client_leases/client_lease_guard.hpp"

#include <mutex>

namespace dorv::daemon::client_leases {
namespace {
std::mutex g_mu;
ReleaseSender g_sender;
}  // namespace

void set_release_sender(ReleaseSender sender) {
  std::lock_guard lock(g_mu);
  g_sender = std::move(sender);
}

ClientLeaseGuard::~ClientLeaseGuard() {
  if (!armed_) return;
  armed_ = false;
  ReleaseSender sender;
  {
    std::lock_guard lock(g_mu);
    sender = g_sender;
  }
  if (!sender) return;
  try {
    sender(state_dir_, holder_);
  } catch (...) {
    // A failed release changes nothing for this process; the daemon's lease expires on its own.
  }
}

}  // namespace dorv::daemon::client_leases
