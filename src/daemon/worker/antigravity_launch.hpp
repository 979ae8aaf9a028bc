#pragma once
// The worker's soul switches of an Antigravity session (its overlay is antigravity_launch's).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::daemon::worker {

// DORV_NO_SOUL turns the launch soul off with 1, yes or true (trimmed, any case); "on" does not.
bool soul_disabled_by_env(std::optional<std::string_view> value);

// Only checkouts on github.com are probed for an organisation soul, and never one already
// configured.
bool org_soul_host_probed(std::string_view origin_host, std::string_view org,
                          const std::vector<std::string>& configured_orgs);

}  // namespace dorv::daemon::worker
