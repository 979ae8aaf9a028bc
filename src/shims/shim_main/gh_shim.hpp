#pragma once
// The session `gh`: blocking watches rerouted to the bundled waiters (they would drain the shared
// hourly GitHub budget), plain `gh api` reads served from the daemon's broker and replayed to the
// real `gh` (which then applies its own output options), everything else run by the real `gh` (or
// the `qvd` backend) and followed by a cache invalidation when it may have changed GitHub.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/gh_broker/client.hpp"
#include "shims/shim_telemetry/call_log.hpp"

namespace dorv::shim_main::gh_shim {

struct BrokerConfig {
  gh_broker::client::BrokerClient client;
  std::optional<std::string> default_repo;  // GH_REPO
};

struct GhShimConfig {
  std::filesystem::path real_gh;
  std::optional<std::filesystem::path> dorv_exe;
  std::optional<BrokerConfig> broker;
  std::optional<std::filesystem::path> backend;  // the `qvd` program
  bool fail_fast = true;
};

std::vector<std::string> gh_positional_words(const std::vector<std::string>& args);
bool is_pr_checks_watch(const std::vector<std::string>& args);

struct BrokeredRead {
  std::string endpoint;
  std::optional<std::string> hostname;
  std::size_t index = 0;
};
std::optional<BrokeredRead> classify_brokered_read(const std::vector<std::string>& args);
bool may_mutate_github(const std::vector<std::string>& args);

int run_gh_shim(const GhShimConfig& config, const std::vector<std::string>& args,
                shim_telemetry::ShimCallLog& log);

}  // namespace dorv::shim_main::gh_shim
