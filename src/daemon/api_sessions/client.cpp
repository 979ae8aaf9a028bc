#include "daemon/api_sessions/client.hpp"

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/percent.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/entry/discovery.hpp"
#include "vantor_api/http.hpp"

namespace dorv::daemon::api_sessions {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

common::Result<ApiJsonReply> call(const DaemonApiClient& c, bool post, const std::string& path,
                                  const std::string& body) {
  namespace vh = vantor_api::http;
  auto req = post ? vh::default_post_request(c.base_url + path)
                  : vh::default_get_request(c.base_url + path);
  req.total_timeout = c.deadline;
  req.max_redirects = 0;
  vh::request_set_header(req, "Authorization", "Bearer " + c.token);
  if (post) vh::request_set_header(req, "Content-Type", "application/json");
  auto resp = vh::execute_blocking(req, body);
  ApiJsonReply out;
  std::string text;
  if (resp) {
    out.status = resp->status();
    auto t = resp->into_string();
    if (t) text = std::move(*t);
  } else if (auto* se = resp.error().status_error()) {
    out.status = se->status;
    if (se->response)
      if (auto t = se->response->into_string()) text = std::move(*t);
  } else {
    return common::fail(resp.error().message());
  }
  try {
    if (!text.empty()) out.body = json::parse(text);
  } catch (const json::exception&) {
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  auto v = common::env::get(name);
  if (v && !common::utf8::valid(*v)) return std::nullopt;
  return v;
}

common::Result<DaemonApiClient> connect(const fs::path& state) {
  if (auto r = daemon_client::ensure_daemon_running(state); !r)
    return common::fail("daemon unavailable: " + r.error().message());
  auto ep = entry::read_daemon_api_endpoint(state);
  if (!ep || !ep->api_token || !ep->dashboard_port)
    return common::fail("daemon API listener unavailable; restart the daemon");
  return DaemonApiClient{"http://127.0.0.1:" + std::to_string(*ep->dashboard_port), *ep->api_token};
}

std::optional<std::string> text_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Outcome {
  bool accepted = false;
  std::string session_id, state;
  std::uint64_t seq = 0;
  std::optional<std::string> turn_id, error, note;
  bool duplicate = false, turn_marker = false, error_marker = false;
};

common::Result<Outcome> read_outcome(const strict_json::OptionalJson& body) {
  if (!body || !body->is_object()) return common::fail("expected an object");
  const json& b = *body;
  Outcome o;
  for (const char* k : {"accepted", "session_id", "seq", "state", "duplicate"})
    if (!b.contains(k)) return common::fail(std::string("missing field `") + k + "`");
  if (!b["accepted"].is_boolean() || !b["duplicate"].is_boolean() || !b["session_id"].is_string() ||
      !b["state"].is_string() || !b["seq"].is_number_unsigned())
    return common::fail("invalid type in injection outcome");
  o.accepted = b["accepted"].get<bool>();
  o.duplicate = b["duplicate"].get<bool>();
  o.session_id = b["session_id"].get<std::string>();
  o.state = b["state"].get<std::string>();
  o.seq = b["seq"].get<std::uint64_t>();
  o.turn_id = text_of(b, "turn_id");
  o.error = text_of(b, "error");
  return o;
}

}  // namespace

common::Result<ApiJsonReply> DaemonApiClient::get(const std::string& path) const {
  return call(*this, false, path, {});
}
common::Result<ApiJsonReply> DaemonApiClient::post(const std::string& path,
                                                   const std::string& body) const {
  return call(*this, true, path, body);
}

std::string default_client_msg_id(const std::string& session, const std::string& message) {
  return "cli-" + common::sha256::hex(session + "\n" + message).substr(0, 16);
}

std::string path_segment(const std::string& text) {
  return common::percent::encode_component(text);
}

int run_inject_command(const fs::path& state, const cli::InjectArgs& a) {
  auto api = connect(state);
  if (!api) {
    common::log::plain("{}", api.error().text);
    return 1;
  }
  const std::string session_path = "/v1/sessions/" + path_segment(a.session);
  std::string from = "cli";
  if (a.from) {
    from = *a.from;
  } else if (auto b = env_text("DORV_BOARD_ID")) {
    from = *b;
  } else if (auto s = env_text("DORV_SESSION_ID")) {
    from = *s;
  }
  json req{{"message", a.message},
           {"client_msg_id", a.client_msg_id.value_or(default_client_msg_id(a.session, a.message))},
           {"interrupt", a.interrupt},
           {"from", from},
           {"ticket", a.ticket ? json(*a.ticket) : json(nullptr)},
           {"kind", "directive"}};
  auto run = [&]() -> common::Result<Outcome> {
    auto reply = DORV_TRY(api->post(session_path + "/inject", req.dump()));
    if (reply.status != 202) {
      std::string code = "error", message = "request rejected";
      if (reply.body && reply.body->is_object()) {
        if (auto c = text_of(*reply.body, "code")) code = *c;
        if (auto m = text_of(*reply.body, "message")) message = *m;
      }
      return common::fail(code + ": " + message + " (HTTP " + std::to_string(reply.status) + ")");
    }
    auto o = read_outcome(reply.body);
    if (!o) return common::fail("invalid injection response: " + o.error().text);
    if (a.detach || o->state != "queued") return o;
    // The deadline is capped at a year so a huge timeout neither overflows nor ends the wait.
    const auto secs = std::min<std::uint64_t>(a.timeout, 31'536'000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        o->note = "still queued after " + std::to_string(a.timeout) +
                  "s; the running turn has not ended. It stays queued and is delivered at the "
                  "next turn boundary";
        return o;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto s = DORV_TRY(api->get(session_path));
      if (s.status != 200)
        return common::fail("session lookup failed (HTTP " + std::to_string(s.status) + ")");
      if (!s.body || !s.body->is_object())
        return common::fail("invalid session injection list: expected an object");
      auto it = s.body->find("injections");
      if (it == s.body->end()) continue;
      if (!it->is_array()) return common::fail("invalid session injection list: not an array");
      for (const auto& j : *it) {
        if (!j.is_object() || j.value("seq", std::uint64_t{0}) != o->seq) continue;
        auto st = text_of(j, "state").value_or("queued");
        if (st == "queued") continue;
        o->state = st;
        o->turn_id = text_of(j, "turn_id");
        o->error = text_of(j, "error");
        o->accepted = st != "failed";
        o->turn_marker = !o->turn_id;
        o->error_marker = !o->error;
        return o;
      }
    }
  };
  auto o = run();
  if (!o) {
    if (a.json) {
      std::printf("%s\n", json{{"accepted", false}, {"error", o.error().text}}.dump().c_str());
    } else {
      common::log::plain("inject failed: {}", o.error().text);
    }
    return 1;
  }
  if (a.json) {
    json j{{"accepted", o->accepted},
           {"session_id", o->session_id},
           {"seq", o->seq},
           {"state", o->state}};
    if (o->turn_id) j["turn_id"] = *o->turn_id;
    if (o->error) j["error"] = *o->error;
    j["duplicate"] = o->duplicate;
    if (o->note) j["note"] = *o->note;
    if (o->turn_marker) j["turn_id"] = nullptr;
    if (o->error_marker) j["error"] = nullptr;
    std::printf("%s\n", j.dump().c_str());
  } else {
    std::string line = "[dorv] injection seq " + std::to_string(o->seq) + ": " + o->state;
    if (o->turn_id) line += " (turn " + *o->turn_id + ")";
    if (o->duplicate) line += " [duplicate client_msg_id; not delivered again]";
    if (o->error) line += ": " + *o->error;
    if (o->note) line += " -- " + *o->note;
    std::printf("%s\n", line.c_str());
  }
  return o->state == "failed" ? 1 : 0;
}

int run_session_new_command(const fs::path& state, const cli::SessionNewArgs& a) {
  if (a.backend != "claude" && a.backend != "codex" && a.backend != "antigravity") {
    common::log::plain("expected backend claude, codex, or antigravity");
    return 2;
  }
  std::error_code ec;
  fs::path cwd = a.cwd ? *a.cwd : fs::current_path(ec);
  if (auto abs = fs::absolute(cwd, ec); !ec) cwd = abs;
  auto api = connect(state);
  if (!api) {
    common::log::plain("{}", api.error().text);
    return 1;
  }
  json req{{"backend", a.backend}, {"cwd", cwd.string()}};
  if (a.name) req["name"] = *a.name;
  if (a.model) req["model"] = *a.model;
  req["safe"] = a.safe;
  req["origin"] = "cli";
  auto reply = api->post("/v1/sessions", req.dump());
  if (!reply) {
    common::log::plain("{}", reply.error().text);
    return 1;
  }
  if (reply->status != 201) {
    common::log::plain("create session failed ({}): {}", reply->status,
                       reply->body ? reply->body->dump().c_str() : "null");
    return 1;
  }
  if (a.json) {
    std::printf("%s\n", reply->body ? reply->body->dump().c_str() : "null");
    return 0;
  }
  auto id = reply->body ? text_of(*reply->body, "id") : std::nullopt;
  if (!id) {
    common::log::plain("invalid create-session response: missing field `id`");
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}

}  // namespace dorv::daemon::api_sessions
