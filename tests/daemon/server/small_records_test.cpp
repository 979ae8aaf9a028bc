/*
 * Checks two small daemon records: reading a session origin from its name, and a lease guard that
 * calls its sender when it goes out of scope unless it was disarmed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/api_session_lifecycle/api_session_lifecycle.hpp"
#include "daemon/client_leases/client_lease_guard.hpp"

namespace fs = std::filesystem;

TEST(ApiSessionLifecycle, OriginNames) {
  using namespace dorv::daemon::api_session_lifecycle;
  EXPECT_EQ(session_origin_from_name("unknown"), SessionOrigin::Unknown);
  // Matching is case-sensitive, so "CLI" is refused although `cli` is offered.
  for (auto bad : {"CLI", ""}) {
    auto r = session_origin_from_name(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unknown variant `" + std::string(bad) +
                                    "`, expected one of `cli`, `mcp`, `daemon`, `test`, `unknown`");
  }
}

TEST(ClientLeaseGuard, ReleasesOnceWhenArmed) {
  using namespace dorv::daemon::client_leases;
  // Each guard lives in its own block, so all four are gone before the final check: only pid 7 was
  // armed with a recording sender.
  std::vector<std::uint32_t> released;
  const ReleaseSender sender = [&](const fs::path& dir, const LeaseHolder& h) {
    EXPECT_EQ(dir, fs::path("/state"));
    released.push_back(h.pid);
  };
  { ClientLeaseGuard g("/state", {7, 99}, sender); }
  {
    ClientLeaseGuard g("/state", {8, 99}, sender);
    g.disarm();
  }
  // A failing sender is ignored, and a guard without one releases nothing.
  {
    // The thrown int is no std::exception, so the guard has to swallow every type.
    ClientLeaseGuard g("/state", {9, 1}, [](const fs::path&, const LeaseHolder&) { throw 1; });
  }
  { ClientLeaseGuard g("/state", {10, 1}, nullptr); }
  EXPECT_EQ(released, std::vector<std::uint32_t>{7});
}
