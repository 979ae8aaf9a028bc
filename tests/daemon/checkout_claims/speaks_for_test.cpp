// Only a session's own processes may announce, claim or release as that session.
#include <gtest/gtest.h>

#include "daemon/checkout_claims/checkout_claims.hpp"

namespace cc = dorv::daemon::checkout_claims;

TEST(SpeaksFor, TheSessionIdMustNameAProcessOfThePeersLineage) {
  // The peer (pid 30) was started by 20, which a session launch (pid 10) started.
  const std::vector<cc::ProcessIdentity> lineage = {{30, 300}, {20, 200}, {10, 100}, {1, 0}};
  struct Case {
    const char* session_id;
    bool speaks;
  };
  const Case cases[] = {
      {"dorv-30-300", true},   // the peer itself
      {"dorv-10-100", true},   // an ancestor: the claim command inside a session
      {"dorv-10-0", true},     // an unknown start second matches the pid
      {"dorv-1-5", true},      // a process whose start is unknown matches any
      {"dorv-10-101", false},  // the pid reused by a later process
      {"dorv-40-400", false},  // a process outside the lineage: another session
      {"dorv-10", false},     {"dorv-10-100x", false},
      {"dorv--100", false},   {"dorv-0-0", false},
      {"A", false},           {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cc::lineage_speaks_for(lineage, c.session_id), c.speaks) << c.session_id;
  EXPECT_FALSE(cc::lineage_speaks_for({}, "dorv-10-100"));
}

TEST(SpeaksFor, RequestsNamingAnotherSessionAreRefusedAndChangeNothing) {
  cc::CheckoutClaims claims;
  const cc::CheckoutKey key{"/w/r", "/w/r/.git"};
  cc::CheckoutOccupant owner;
  owner.session_id = "dorv-10-100";
  owner.claimed = true;
  claims.presences[1] = {key, owner};
  const cc::SpeaksFor only_other = [](std::string_view id) { return id == "dorv-40-400"; };
  const std::string refused =
      "{\"checkout_op\":\"refused\",\"reason\":\"the request does not come from session "
      "dorv-10-100 or a process it started\",\"holder\":null}\n";

  cc::req::Present forged{key, owner};
  auto a = cc::handle_checkout_request(claims, forged, 2, only_other);
  EXPECT_EQ(a.line, refused);
  EXPECT_FALSE(a.holds_presence);
  EXPECT_EQ(
      cc::handle_checkout_request(claims, cc::req::Claim{key, "dorv-10-100", true}, 2, only_other)
          .line,
      refused);
  EXPECT_EQ(cc::handle_checkout_request(claims, cc::req::Release{key, "dorv-10-100", false}, 2,
                                        only_other)
                .line,
            refused);
  // The forged present neither replaced the owner's entry nor took its claim.
  ASSERT_EQ(claims.presences.size(), 1u);
  EXPECT_TRUE(claims.presences.at(1).second.claimed);

  // The confirmed release of the `claim` command may name the holder.
  EXPECT_EQ(
      cc::handle_checkout_request(claims, cc::req::Release{key, "dorv-10-100", true}, 2, only_other)
          .line,
      "{\"checkout_op\":\"released\",\"released\":true}\n");
  EXPECT_FALSE(claims.presences.at(1).second.claimed);
}
