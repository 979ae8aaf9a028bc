#pragma once
// Releases this process's client lease at the daemon when the guard goes away while armed.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace dorv::daemon::client_leases {

// The process named by id and creation time, so a reused id never matches.
struct LeaseHolder {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
};

// Sends `release_client_lease` for the holder to the daemon of the state directory; the reply
// and any failure are ignored. The daemon client that took the lease gives its sender to the
// guard; without one the release goes nowhere.
using ReleaseSender = std::function<void(const std::filesystem::path&, const LeaseHolder&)>;

class ClientLeaseGuard {
 public:
  ClientLeaseGuard(std::filesystem::path state_dir, LeaseHolder holder, ReleaseSender sender)
      : state_dir_(std::move(state_dir)),
        holder_(holder),
        sender_(std::move(sender)),
        armed_(true) {}
  ClientLeaseGuard(const ClientLeaseGuard&) = delete;
  ClientLeaseGuard& operator=(const ClientLeaseGuard&) = delete;
  ~ClientLeaseGuard();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  std::filesystem::path state_dir_;
  LeaseHolder holder_;
  ReleaseSender sender_;
  bool armed_;
};

}  // namespace dorv::daemon::client_leases
