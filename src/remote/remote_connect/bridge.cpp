#include "remote/remote_connect/bridge.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/thread_name.hpp"

namespace dorv::remote_connect::bridge {

namespace {

using namespace std::chrono_literals;
using http_server::Request;

bool single_line(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

// One request per connection: the error answer closes it.
void answer_error(Request& request, std::uint16_t status) {
  const std::string body = error_body(status);
  auto raw = std::move(request).respond_raw();
  (void)raw.write(
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(http_server::reason_phrase(status)) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body);
  raw.close();
}

// Waits while the queue is full; fails once the loop's end is gone.
bool send_proxy_frame(BridgeShared& s, std::uint32_t id, std::uint8_t kind,
                      std::string_view payload) {
  std::unique_lock lk(s.out->mu);
  s.out->cv.wait(lk, [&] { return !s.out->receiver || s.out->frames.size() < kOutboundFrames; });
  if (!s.out->receiver) return false;
  s.out->frames.push_back(proxy_frame(id, kind, payload));
  return true;
}

void forget(PendingTable& table, std::uint32_t id) {
  std::lock_guard lk(table.mu);
  table.entries.erase(id);
}

void cancel_proxy_channel(BridgeShared& s, std::uint32_t id) {
  forget(*s.table, id);
  std::lock_guard lk(s.out->mu);
  if (s.out->receiver && s.out->frames.size() < kOutboundFrames)
    s.out->frames.push_back(proxy_frame(id, 3, ""));
}

bool authorised(const Request& r, const std::string& token) {
  if (auto auth = r.header("authorization");
      auth && auth->starts_with("Bearer ") && same_secret(auth->substr(7), token))
    return true;
  if (auto key = r.header("x-api-key"); key && same_secret(*key, token)) return true;
  return false;
}

std::string chunk(std::string_view bytes) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

void serve_bridge_request(const std::shared_ptr<BridgeShared>& s, Request request) {
  if (!authorised(request, s->token)) return answer_error(request, 401);
  const std::string_view target = request.target();
  if (!target.starts_with(kPrefix)) return answer_error(request, 404);
  std::string endpoint(target.substr(kPrefix.size()));
  if (auto q = endpoint.find('?'); q != std::string::npos) endpoint.resize(q);
  if (endpoint.empty()) return answer_error(request, 404);
  if (auto length = request.header("content-length")) {
    std::uint64_t n = 0;
    for (char c : *length)
      n = c >= '0' && c <= '9' ? n * 10 + static_cast<std::uint64_t>(c - '0') : n;
    if (n > kMaxBody) return answer_error(request, 413);
  }
  auto body = request.read_body(kMaxBody + 1);
  if (!body) return answer_error(request, 400);
  if (body->size() > kMaxBody) return answer_error(request, 413);

  nlohmann::ordered_json head;
  head["method"] = std::string(request.method());
  head["endpoint"] = endpoint;
  auto header_or_null = [&](const char* name) {
    auto v = request.header(name);
    return v ? nlohmann::ordered_json(std::string(*v)) : nlohmann::ordered_json(nullptr);
  };
  head["anthropic_version"] = header_or_null("anthropic-version");
  head["anthropic_beta"] = header_or_null("anthropic-beta");

  const std::uint32_t id = s->next_id.fetch_add(1);
  auto [events_tx, events] = runner::Pipe<ProxyEvent>::open();
  {
    std::lock_guard lk(s->table->mu);
    s->table->entries.erase(id);
    s->table->entries.emplace(id, std::move(events_tx));
  }
  bool queued = send_proxy_frame(*s, id, 0, head.dump());
  for (std::size_t at = 0; queued && at < body->size(); at += kMaxChunk)
    queued = send_proxy_frame(*s, id, 1, std::string_view(*body).substr(at, kMaxChunk));
  if (queued) queued = send_proxy_frame(*s, id, 2, "");
  if (!queued) {
    forget(*s->table, id);
    return answer_error(request, 502);
  }
  std::optional<http_server::RawWriter> raw;
  for (;;) {
    bool timed_out = false;
    auto event = events.recv_for(300s, timed_out);
    if (!event) {
      // Idle for too long: the service is told; a dropped channel (abort, close) is not.
      if (timed_out) cancel_proxy_channel(*s, id);
      break;
    }
    if (event->kind == ProxyEvent::Kind::head) {
      if (raw) {
        cancel_proxy_channel(*s, id);
        break;
      }
      raw.emplace(std::move(request).respond_raw());
      raw->set_send_timeout(300s);
      const std::string line =
          "HTTP/1.1 " + std::to_string(event->status) +
          (event->status >= 200 && event->status <= 299 ? " OK" : " Error") +
          "\r\nContent-Type: " + event->content_type +
          "\r\nTransfer-Encoding: chunked\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
      if (!raw->write(line)) {
        cancel_proxy_channel(*s, id);
        break;
      }
      continue;
    }
    if (!raw) {
      cancel_proxy_channel(*s, id);
      break;
    }
    if (event->kind == ProxyEvent::Kind::body) {
      if (!event->bytes.empty() && !raw->write(chunk(event->bytes))) {
        cancel_proxy_channel(*s, id);
        break;
      }
      continue;
    }
    (void)raw->write("0\r\n\r\n");
    break;
  }
  forget(*s->table, id);
  if (!raw) return answer_error(request, 502);
  raw->close();
}

}  // namespace

std::string proxy_frame(std::uint32_t id, std::uint8_t kind, std::string_view payload) {
  std::string f;
  f.reserve(6 + payload.size());
  f.push_back('\x02');
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((id >> shift) & 0xFF));
  f.push_back(static_cast<char>(kind));
  f += payload;
  return f;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string error_body(std::uint16_t status) {
  std::pair<const char*, const char*> tm{"api_error", "bridge error"};
  switch (status) {
    case 400:
      tm = {"invalid_request_error", "invalid request"};
      break;
    case 401:
      tm = {"authentication_error", "unauthorized"};
      break;
    case 404:
      tm = {"not_found_error", "not found"};
      break;
    case 408:
      tm = {"timeout_error", "request timeout"};
      break;
    case 413:
      tm = {"invalid_request_error", "request body too large"};
      break;
    case 431:
      tm = {"invalid_request_error", "request headers too large"};
      break;
    default:
      break;
  }
  nlohmann::ordered_json e;
  e["error"]["type"] = tm.first;
  e["error"]["message"] = tm.second;
  return e.dump();
}

ModelBridge::~ModelBridge() {
  shared_->shutdown.store(true);
  {
    std::lock_guard lk(shared_->table->mu);
    shared_->table->entries.clear();
  }
  {
    std::lock_guard lk(shared_->out->mu);
    shared_->out->receiver = false;
    shared_->out->frames.clear();
  }
  shared_->out->cv.notify_all();
  server_->stop();
}

std::optional<std::string> ModelBridge::take_frame() {
  std::lock_guard lk(shared_->out->mu);
  if (shared_->out->frames.empty()) return std::nullopt;
  auto f = std::move(shared_->out->frames.front());
  shared_->out->frames.pop_front();
  shared_->out->cv.notify_all();
  return f;
}

Started start_model_bridge(const nlohmann::json& hello, RemoteProxyContext& context) {
  auto type = hello.find("type");
  auto channel = hello.find("proxy_channel");
  if (type == hello.end() || *type != "hello" || channel == hello.end() ||
      !channel->is_number_unsigned() || channel->get<std::uint64_t>() != 2)
    return NotOffered{};
  auto shared = std::make_shared<BridgeShared>();
  shared->token = context.token;
  http_server::Limits limits;
  limits.head_bytes = 65536;
  limits.head_deadline = 30s;
  limits.idle = 30s;
  limits.same_user_only = true;
  limits.connection_thread = "dorv-remote-bridge";
  auto server = http_server::Server::bind_loopback(
      0, limits, [shared](Request r) { serve_bridge_request(shared, std::move(r)); });
  if (!server) return common::Error{"cannot open the local model endpoint"};
  if (!(*server)->start("dorv-remote-bridge-accept"))
    return common::Error{"cannot open the local model endpoint"};
  auto bridge = std::make_unique<ModelBridge>(shared, std::move(*server));
  const std::string origin = "http://127.0.0.1:" + std::to_string(bridge->port()) + "/";
  if (auto set = set_remote_proxy_bridge(context, origin); !set) return set.error();
  return bridge;
}

common::Result<void> route_proxy_frame(PendingTable& table, std::string_view frame) {
  const common::Error invalid{"invalid remote model frame"};
  if (frame.size() < 6 || frame[0] != '\x02' || static_cast<std::uint8_t>(frame[5]) > 2)
    return std::unexpected(invalid);
  std::uint32_t id = 0;
  for (int i = 1; i <= 4; ++i) id = (id << 8) | static_cast<std::uint8_t>(frame[i]);
  const std::string_view payload = frame.substr(6);
  ProxyEvent event;
  switch (frame[5]) {
    case 0: {
      auto j = nlohmann::json::parse(payload, nullptr, false);
      if (!j.is_object()) return std::unexpected(invalid);
      auto status = j.find("status");
      if (status == j.end() || !status->is_number_unsigned() ||
          status->get<std::uint64_t>() < 100 || status->get<std::uint64_t>() > 599)
        return std::unexpected(invalid);
      event.kind = ProxyEvent::Kind::head;
      event.status = static_cast<std::uint16_t>(status->get<std::uint64_t>());
      event.content_type = "application/json";
      if (auto ct = j.find("content_type");
          ct != j.end() && ct->is_string() && single_line(ct->get<std::string>()))
        event.content_type = ct->get<std::string>();
      break;
    }
    case 1:
      event.kind = ProxyEvent::Kind::body;
      event.bytes = std::string(payload);
      break;
    default:
      event.kind = ProxyEvent::Kind::end;
  }
  std::lock_guard lk(table.mu);
  auto it = table.entries.find(id);
  if (it == table.entries.end()) return {};
  if (!it->second.send(std::move(event))) table.entries.erase(it);
  return {};
}

void abort_pending(ModelBridge& bridge) {
  {
    std::lock_guard lk(bridge.table().mu);
    bridge.table().entries.clear();
  }
  std::lock_guard lk(bridge.shared()->out->mu);
  bridge.shared()->out->frames.clear();
  bridge.shared()->out->cv.notify_all();
}

}  // namespace dorv::remote_connect::bridge
