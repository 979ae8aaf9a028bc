#include "daemon/client_leases/client_lease_guard.hpp"

#include <exception>

#include "common/log.hpp"

namespace dorv::daemon::client_leases {

ClientLeaseGuard::~ClientLeaseGuard() {
  if (!armed_) return;
  armed_ = false;
  if (!sender_) return;
  try {
    sender_(state_dir_, holder_);
  } catch (const std::exception& e) {
    // A failed release changes nothing for this process; the daemon's lease expires on its own.
    common::log::note("client lease not released: {}", e.what());
  } catch (...) {
    common::log::note("client lease not released");
  }
}

}  // namespace dorv::daemon::client_leases
