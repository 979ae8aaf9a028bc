#include "daemon/gh_broker/http_broker.hpp"

#include "common/env.hpp"
#include "common/home.hpp"
#include "entry/shim_lookup/lookup.hpp"

namespace dorv::gh_broker::http_broker {

namespace {

class ServiceBroker final : public daemon::http::GhBroker {
 public:
  explicit ServiceBroker(std::shared_ptr<service::BrokerService> s) : svc_(std::move(s)) {}
  daemon::http::BrokerReply read(std::string_view body,
                                 const std::optional<std::filesystem::path>& exe,
                                 const std::optional<std::string>& profile) override {
    return convert(service::handle_read(*svc_, body, exe, profile));
  }
  daemon::http::BrokerReply watch(std::string_view body,
                                  const std::optional<std::filesystem::path>& exe,
                                  const std::optional<std::string>& profile) override {
    return convert(service::handle_watch(*svc_, body, exe, profile));
  }
  daemon::http::BrokerReply ledger() override { return convert(service::ledger_route(*svc_)); }
  daemon::http::BrokerReply invalidate(std::string_view body) override {
    return convert(service::invalidate_route(*svc_, body));
  }

 private:
  static daemon::http::BrokerReply convert(service::RouteReply r) {
    return {r.status, std::move(r.body)};
  }
  std::shared_ptr<service::BrokerService> svc_;
};

}  // namespace

std::shared_ptr<daemon::http::GhBroker> make_http_broker(
    std::shared_ptr<service::BrokerService> service) {
  return std::make_shared<ServiceBroker>(std::move(service));
}

std::shared_ptr<daemon::http::GhBroker> daemon_broker(const std::filesystem::path& state_dir) {
  auto svc = service::open_broker_service(state_dir);
  const shim_lookup::Path exe("/proc/self/exe");
  auto skip = shim_lookup::shim_skip_dirs(shim_lookup::canonical_or_self(exe), std::nullopt,
                                          common::home_dir(common::HomeSource::environment));
  if (auto gh = shim_lookup::find_real_target_on_path(common::env::get("PATH").value_or(""), "gh",
                                                      exe, skip))
    svc->pin_gh(*gh);
  return make_http_broker(std::move(svc));
}

}  // namespace dorv::gh_broker::http_broker
