#include "daemon/client_leases/client_lease_guard.hpp"

namespace dorv::daemon::client_leases {

ClientLeaseGuard::~ClientLeaseGuard() {
  if (!armed_) return;
  armed_ = false;
  if (!sender_) return;
  try {
    sender_(state_dir_, holder_);
  } catch (...) {
    // A failed release changes nothing for this process; the daemon's lease expires on its own.
  }
}

}  // namespace dorv::daemon::client_leases
