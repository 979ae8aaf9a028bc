#include "core/board/client.hpp"

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/percent.hpp"
#include "common/read_file.hpp"
#include "core/state_paths.hpp"
#include "vantor_api/http.hpp"

namespace dorv::board {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_daemon_state_dir(const std::optional<fs::path>& explicit_dir) {
  if (explicit_dir) return explicit_dir;
  if (auto v = common::env::get_nonempty("DORV_DAEMON_STATE_DIR")) return fs::path(*v);
  if (auto d = state_paths::state_dir()) return *d;
  return std::nullopt;
}

std::optional<ApiEndpoint> read_api_endpoint(const fs::path& state) {
  auto text = common::read_file(state / "daemon.json", common::kMiB);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto port = j.find("dashboard_port");
  const auto token = j.find("api_token");
  if (port == j.end() || !port->is_number_unsigned() || token == j.end() || !token->is_string())
    return std::nullopt;
  const auto p = port->get<std::uint64_t>();
  if (p == 0 || p > 65535) return std::nullopt;
  return ApiEndpoint{static_cast<std::uint16_t>(p), token->get<std::string>()};
}

common::Result<ApiReply> api_request(const ApiEndpoint& endpoint, std::string_view target,
                                     const std::optional<std::string>& json_body,
                                     std::chrono::milliseconds connect,
                                     std::chrono::milliseconds total) {
  namespace vh = vantor_api::http;
  const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.port) + std::string(target);
  auto req = json_body ? vh::default_post_request(url) : vh::default_get_request(url);
  req.connect_timeout = connect;
  req.total_timeout = total;
  req.max_redirects = 0;
  vh::request_set_header(req, "Authorization", "Bearer " + endpoint.token);
  if (json_body) vh::request_set_header(req, "Content-Type", "application/json");
  auto resp = vh::execute_blocking(req, json_body ? std::string_view(*json_body) : "");
  std::shared_ptr<vh::HttpResponse> held;
  vh::HttpResponse* r = nullptr;
  if (resp) {
    r = &*resp;
  } else if (const auto* se = resp.error().status_error(); se && se->response) {
    held = se->response;
    r = held.get();
  } else {
    return common::fail("daemon API unreachable: " + resp.error().message());
  }
  ApiReply out;
  out.status = r->status();
  auto body = r->into_string();
  if (!body) return common::fail("daemon API reply unreadable: " + body.error().message());
  out.body = std::move(*body);
  return out;
}

common::Result<nlohmann::ordered_json> post_board_json(const fs::path& state,
                                                       std::string_view route,
                                                       const nlohmann::ordered_json& body,
                                                       std::chrono::milliseconds connect,
                                                       std::chrono::milliseconds total) {
  const auto endpoint = read_api_endpoint(state);
  if (!endpoint) return common::fail("board post: the daemon has no API listener");
  auto reply = api_request(*endpoint, route, body.dump(), connect, total);
  if (!reply) return common::fail("board post: " + reply.error().message());
  if (reply->status != 200)
    return common::fail("board post: the daemon answered " + std::to_string(reply->status));
  auto parsed = nlohmann::ordered_json::parse(reply->body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::ordered_json() : parsed;
}

}  // namespace dorv::board
