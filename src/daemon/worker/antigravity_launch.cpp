/*
 * Two stateless tests on values the caller passes in; neither reads the environment or a
 * configuration itself.
 */
#include "daemon/worker/antigravity_launch.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace dorv::daemon::worker {

bool soul_disabled_by_env(std::optional<std::string_view> value) {
  if (!value) return false;
  const auto v = common::ascii::lower(common::ascii::trim(*value));
  return v == "1" || v == "yes" || v == "true";
}

bool org_soul_host_probed(std::string_view origin_host, std::string_view org,
                          const std::vector<std::string>& configured_orgs) {
  // Host and organisation are compared exactly, case included: "GitHub.com" is not probed, and
  // "Acme" does not match a configured "acme".
  if (origin_host != "github.com") return false;
  return std::find(configured_orgs.begin(), configured_orgs.end(), org) == configured_orgs.end();
}

}  // namespace dorv::daemon::worker
