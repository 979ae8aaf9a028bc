#pragma once
// The broker service behind the daemon's `/gh/*` routes.
#include <filesystem>
#include <memory>

#include "daemon/gh_broker/service.hpp"
#include "daemon/http/gh_dispatch.hpp"

namespace dorv::gh_broker::http_broker {

std::shared_ptr<daemon::http::GhBroker> make_http_broker(
    std::shared_ptr<service::BrokerService> service);

// The daemon's broker: `<state>/gh-broker.redb`, the real `gh` found on the daemon's PATH past
// every shim folder, pinned by path and file identity now; none found pins nothing, and every
// read is then refused (the shim runs `gh` itself).
std::shared_ptr<daemon::http::GhBroker> daemon_broker(const std::filesystem::path& state_dir);

}  // namespace dorv::gh_broker::http_broker
