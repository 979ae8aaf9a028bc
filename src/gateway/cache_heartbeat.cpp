#include "gateway/cache_heartbeat.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "strict_json/document.hpp"
#include "vantor_api/http.hpp"

namespace dorv::cache_heartbeat {
using namespace std::chrono_literals;

namespace {
std::string trim_lower(std::string_view t) {
  return common::ascii::lower(common::ascii::trim(t));
}
}  // namespace

bool heartbeat_disabled(std::optional<std::string_view> v) {
  if (!v) return false;
  auto s = trim_lower(*v);
  return !(s.empty() || s == "0" || s == "no" || s == "off" || s == "false");
}

std::uint64_t ttl_secs(std::optional<std::string_view> v) {
  if (!v) return kDefaultTtlSecs;
  auto s = trim_lower(*v);
  auto n = common::parse_decimal<std::uint64_t>(s, common::LeadingPlus::allowed);
  if (!n || *n < 16) return kDefaultTtlSecs;
  return *n;
}

std::vector<StoredRequest> collect_due(HeartbeatState& state, Clock::time_point now) {
  std::lock_guard lock(state.mu);
  auto threshold = state.ttl > 15s ? state.ttl - 15s : std::chrono::seconds(0);
  std::vector<StoredRequest> due;
  for (auto& [key, e] : state.entries) {
    if (!e.request || e.pending != 0 || e.beats >= kMaxBeats) continue;
    if (now - e.last_activity < threshold) continue;
    ++e.beats;
    e.last_activity = now;
    due.push_back(*e.request);
  }
  return due;
}

std::optional<std::string> build_body(std::string_view stored) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(stored);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto msgs = doc.find("messages");
  if (msgs == doc.end() || !msgs->is_array()) return std::nullopt;
  nlohmann::ordered_json turn = nlohmann::ordered_json::object();
  turn["role"] = "user";
  turn["content"] = "just respond with ok";
  msgs->push_back(std::move(turn));
  std::uint64_t max_tokens = 8;
  if (auto th = doc.find("thinking"); th != doc.end() && th->is_object()) {
    auto b = th->find("budget_tokens");
    if (b != th->end() && b->is_number_unsigned()) {
      auto budget = b->get<std::uint64_t>();
      max_tokens = budget > std::numeric_limits<std::uint64_t>::max() - 8
                       ? std::numeric_limits<std::uint64_t>::max()
                       : budget + 8;
    }
  }
  doc["max_tokens"] = max_tokens;
  doc["stream"] = false;
  return strict_json::to_text(doc);
}

common::Result<bool> send(const StoredRequest& r) {
  auto body = build_body(r.body);
  if (!body) return false;
  auto req = vantor_api::http::default_post_request(r.url);
  req.total_timeout = std::chrono::seconds(30);
  // The replayed headers carry the upstream credential: it never goes to another address.
  req.max_redirects = 0;
  vantor_api::http::request_set_header(req, "Content-Type", "application/json");
  for (const auto& [k, v] : r.headers) vantor_api::http::request_set_header(req, k, v);
  auto resp = vantor_api::http::execute_blocking(req, *body);
  if (resp) {
    (void)resp->into_string();
    return true;
  }
  if (resp.error().is_status()) return true;  // an answer of any status is fine
  return common::fail(resp.error().message());
}

std::shared_ptr<HeartbeatState> start() {
  static std::once_flag once;
  static std::shared_ptr<HeartbeatState> shared;
  std::call_once(once, [] {
    auto off = common::env::get("NO_CACHE_HEARTBEAT");
    if (heartbeat_disabled(off ? std::optional<std::string_view>(*off) : std::nullopt)) return;
    auto ttl = common::env::get("DORV_CACHE_TTL_SECS");
    auto state = std::make_shared<HeartbeatState>();
    state->ttl =
        std::chrono::seconds(ttl_secs(ttl ? std::optional<std::string_view>(*ttl) : std::nullopt));
    try {
      // The heartbeat has no stop condition: it ends with the process, so the thread is
      // detached and may be abandoned at exit with nothing of its own to finish.
      std::thread([state] {
        common::set_thread_name("dorv-cache-heartbeat");
        for (;;) {
          std::this_thread::sleep_for(1s);
          for (const auto& r : collect_due(*state, Clock::now())) {
            if (auto sent = send(r); !sent)
              common::log::plain("cache heartbeat failed, next turn may be cold: {}",
                                 sent.error().message());
          }
        }
      }).detach();
      shared = state;
    } catch (const std::system_error&) {
    }
  });
  return shared;
}

}  // namespace dorv::cache_heartbeat
