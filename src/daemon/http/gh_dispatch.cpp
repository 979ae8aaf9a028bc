#include "daemon/http/gh_dispatch.hpp"

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/home.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"

namespace dorv::daemon::http {

namespace {
std::string error_body(std::string_view text) {
  return nlohmann::ordered_json{{"error", std::string(text)}}.dump();
}

class UnavailableBroker final : public GhBroker {
  static BrokerReply no() {
    return {503, error_body("the GitHub broker is not available in this build")};
  }

 public:
  BrokerReply read(std::string_view, const std::optional<std::filesystem::path>&,
                   const std::optional<std::string>&) override {
    return no();
  }
  BrokerReply watch(std::string_view, const std::optional<std::filesystem::path>&,
                    const std::optional<std::string>&) override {
    return no();
  }
  BrokerReply ledger() override { return no(); }
  BrokerReply invalidate(std::string_view) override { return no(); }
};

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}
}  // namespace

std::shared_ptr<GhBroker> unavailable_gh_broker() {
  static auto broker = std::make_shared<UnavailableBroker>();
  return broker;
}

bool GhWatchSlots::try_reserve() {
  auto n = used_.load();
  while (n < limit_)
    if (used_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

void GhWatchSlots::release() {
  used_.fetch_sub(1);
}

GhWatchSlots& gh_watch_slots() {
  static GhWatchSlots slots;
  return slots;
}

GhBrokerRequest::GhBrokerRequest(GhBrokerRequest&& o) noexcept
    : read_body(std::move(o.read_body)),
      respond_json(std::move(o.respond_json)),
      in_flight(std::move(o.in_flight)),
      slot(std::exchange(o.slot, nullptr)) {}

GhBrokerRequest::~GhBrokerRequest() {
  if (slot) slot->release();
}

void serve_gh_broker_request(GhBrokerRequest request, GhBroker& broker, bool is_watch) {
  auto body = request.read_body ? request.read_body() : common::Result<std::string>(std::string());
  if (!body) {
    request.respond_json(400, error_body("read body failed: " + body.error().message()));
    return;  // the destructor gives the slot and the in-flight mark back
  }
  const auto exe = current_exe();
  std::optional<std::string> profile;
  if (auto home = common::home_dir(common::HomeSource::environment)) profile = home->string();
  BrokerReply reply =
      is_watch ? broker.watch(*body, exe, profile) : broker.read(*body, exe, profile);
  request.respond_json(reply.status, std::move(reply.body));
}

void spawn_gh_broker_request(GhBrokerRequest request, std::shared_ptr<GhBroker> broker,
                             bool is_watch, GhWatchSlots& slots, const ThreadSpawner& spawn) {
  if (is_watch) {
    if (!slots.try_reserve()) {
      request.respond_json(503, error_body("too many gh watches"));
      return;
    }
    request.slot = &slots;
  }
  auto shared = std::make_shared<GhBrokerRequest>(std::move(request));
  std::function<void()> body = [shared, broker, is_watch] {
    common::set_thread_name("dorv-gh-read");
    serve_gh_broker_request(std::move(*shared), *broker, is_watch);
  };
  try {
    if (spawn) {
      spawn(std::move(body));
    } else {
      // Detached: the thread owns its request and its connection and answers it on its own
      // time; a watch blocks in the broker's gh call for as long as the run lasts, which nothing
      // interrupts. Watches are bounded by their slots.
      std::thread(std::move(body)).detach();
    }
  } catch (const std::exception& e) {
    common::log::note("gh broker thread spawn failed: {}", e.what());
  }
}

}  // namespace dorv::daemon::http
