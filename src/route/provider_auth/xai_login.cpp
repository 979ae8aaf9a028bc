#include "route/provider_auth/xai_login.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "core/codex_auth/credentials.hpp"
#include "core/device_flow/events.hpp"
#include "core/device_flow/poll.hpp"
#include "route/provider_auth/answer_scrub.hpp"
#include "vantor_api/http.hpp"

namespace dorv::provider_auth {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
namespace http = vantor_api::http;
namespace df = device_flow;

constexpr std::string_view kDiscoveryUrl = "https://auth.x.ai/.well-known/openid-configuration";
constexpr std::string_view kClientId = "b1a00492-073a-47ea-816f-4c329264a828";
constexpr std::string_view kScope =
    "openid profile email offline_access grok-cli:access api:access";
constexpr std::string_view kApiBase = "https://api.x.ai/v1";
constexpr std::string_view kDomain = "x.ai";
constexpr std::chrono::seconds kRequestLimit{30};

std::string trimmed(std::string_view s) {
  return std::string(common::ascii::trim(s));
}

bool loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The host of the text after the scheme: the authority ends at "/", "?" or "#"; a bracketed
// literal runs to its "]", any other host to the first ":".
std::string authority_host(std::string_view rest) {
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auth.starts_with('[')) {
    const auto close = auth.find(']');
    return std::string(close == std::string_view::npos ? auth : auth.substr(0, close + 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

}  // namespace

std::optional<std::string> trimmed_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

IdTokenIdentity id_token_identity(std::string_view id_token) {
  IdTokenIdentity who;
  auto payload = codex_auth::decode_jwt_payload(id_token);
  if (!payload) return who;
  const Json j = Json::parse(*payload, nullptr, false);
  if (!j.is_object()) return who;
  auto claim = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return trimmed_optional(it->get<std::string>());
  };
  who.email = claim("email");
  who.subject = claim("sub");
  return who;
}

common::Result<std::string> check_xai_endpoint(std::string_view url, std::string_view label) {
  const std::string t = trimmed(url);
  const std::string l(label);
  if (t.empty()) return common::fail("xai discovery " + l + " is empty");
  std::string_view rest;
  if (t.starts_with("https://")) {
    rest = std::string_view(t).substr(8);
  } else if (t.starts_with("http://")) {
    rest = std::string_view(t).substr(7);
    if (!loopback(authority_host(rest)))
      return common::fail("xai discovery " + l + " must use https: " + t);
  } else {
    return common::fail("xai discovery " + l + " is invalid: " + t);
  }
  const std::string host = common::ascii::lower(authority_host(rest));
  const std::string dotted = "." + std::string(kDomain);
  if (host != kDomain && !host.ends_with(dotted) && !loopback(host))
    return common::fail("xai discovery " + l + " host " + host + " is not on " +
                        std::string(kDomain));
  return t;
}

common::Result<XaiEndpoints> fetch_xai_discovery(const std::string& url) {
  http::HttpRequest r = http::default_get_request(url);
  r.total_timeout = kRequestLimit;
  r.max_redirects = 0;
  http::request_set_header(r, "Accept", "application/json");
  auto got = http::execute_blocking(r);
  if (!got) {
    if (const auto* s = got.error().status_error()) {
      std::string body;
      if (s->response)
        if (auto text = http::read_body_text(std::move(*s->response))) body = std::move(*text);
      return common::fail("xai discovery failed with status " + std::to_string(s->status) + ": " +
                          scrub_answer(body));
    }
    return common::fail("xai discovery: request failed: " + got.error().message());
  }
  auto text = http::read_body_text(std::move(*got));
  if (!text) return common::fail("xai discovery: read response: " + text.error().message());
  auto doc = df::read_discovery(*text);
  if (!doc) return common::fail("xai discovery: " + doc.error().message());
  XaiEndpoints ep;
  ep.device_authorization_endpoint = DORV_TRY(
      check_xai_endpoint(doc->device_authorization_endpoint, "device_authorization_endpoint"));
  ep.token_endpoint = DORV_TRY(check_xai_endpoint(doc->token_endpoint, "token_endpoint"));
  return ep;
}

common::Result<df::Reply> post_xai_form(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& form) {
  return df::post(url, "application/x-www-form-urlencoded", {}, http::encode_form(form),
                  {"xai token: request failed: ", "xai token: read response: "});
}

common::Result<XaiDeviceCode> request_xai_device_code(const XaiEndpoints& ep) {
  auto reply = DORV_TRY(
      post_xai_form(ep.device_authorization_endpoint,
                    {{"client_id", std::string(kClientId)}, {"scope", std::string(kScope)}}));
  if (reply.status != 200)
    return common::fail("xai device code request failed with status " +
                        std::to_string(reply.status) + ": " + scrub_answer(reply.body));
  auto raw = df::read_device_code(reply.body);
  if (!raw) return common::fail("xai device code: " + raw.error().message());
  XaiDeviceCode c;
  c.device_code = trimmed(raw->device_code);
  if (c.device_code.empty()) return common::fail("xai device code: response missing device_code");
  c.user_code = trimmed(raw->user_code);
  if (c.user_code.empty()) return common::fail("xai device code: response missing user_code");
  c.verification_uri = trimmed(raw->verification_uri);
  c.verification_uri_complete = trimmed_optional(raw->verification_uri_complete);
  if (c.verification_uri.empty() && !c.verification_uri_complete)
    return common::fail("xai device code: response missing verification URI");
  c.expires_in = raw->expires_in;
  c.interval = raw->interval;
  c.token_endpoint = ep.token_endpoint;
  return c;
}

common::Result<XaiLogin> xai_login_from_token(const df::RawTokenResponse& t,
                                              const std::string& token_endpoint) {
  XaiLogin g;
  g.access_token = trimmed(t.access_token);
  if (g.access_token.empty()) return common::fail("xai device token response missing access_token");
  if (t.expires_in && *t.expires_in > 0) {
    g.expires_in = *t.expires_in;
    const std::uint64_t now = device_flow::unix_seconds_now();
    g.expires_at_unix = now > UINT64_MAX - *g.expires_in ? UINT64_MAX : now + *g.expires_in;
  }
  g.refresh_token = trimmed_optional(t.refresh_token);
  g.id_token = trimmed_optional(t.id_token);
  g.token_type = trimmed_optional(t.token_type);
  if (t.id_token) {
    auto who = id_token_identity(*t.id_token);
    g.email = std::move(who.email);
    g.subject = std::move(who.subject);
  }
  g.api_base_url = std::string(kApiBase);
  g.token_endpoint = token_endpoint;
  return g;
}

common::Result<XaiLogin> poll_xai_token(const XaiTiming& timing, const XaiDeviceCode& code) {
  df::PollSchedule schedule;
  schedule.interval_ms = df::poll_interval_ms(timing.interval_ms, code.interval.value_or(0));
  schedule.slow_down_ms = timing.interval_ms;
  schedule.bound_ms = df::poll_bound_ms(timing.max_poll_ms, code.expires_in.value_or(0));
  schedule.order = df::PollOrder::poll_check_pause;
  schedule.expired_message = "xai device code expired";
  const std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
      {"device_code", code.device_code},
      {"client_id", std::string(kClientId)}};
  std::optional<XaiLogin> granted;
  DORV_TRY(df::poll_until(schedule, [&]() -> common::Result<df::PollStep> {
    auto reply = DORV_TRY(post_xai_form(code.token_endpoint, form));
    auto t = df::read_token_response(reply.body);
    if (!t) return common::fail("xai device token: " + t.error().message());
    if (t->error && !t->error->empty()) {
      const std::string& e = *t->error;
      if (e == "authorization_pending") return df::PollStep::pending;
      if (e == "slow_down") return df::PollStep::slow_down;
      if (e == "expired_token") return common::fail("xai device code expired");
      if (e == "access_denied") return common::fail("xai device authorization denied");
      std::string text = "xai device token error: " + scrub_answer(e);
      if (t->error_description && !t->error_description->empty())
        text += ": " + scrub_answer(*t->error_description);
      return common::fail(text);
    }
    if (reply.status != 200)
      return common::fail("xai device token request failed with status " +
                          std::to_string(reply.status) + ": " +
                          scrub_answer(reply.body, {t->access_token}));
    granted = DORV_TRY(xai_login_from_token(*t, code.token_endpoint));
    return df::PollStep::granted;
  }));
  return std::move(*granted);
}

common::Result<void> run_xai_device_login(const cli::InternalXaiDeviceLoginArgs& a,
                                          std::FILE* out) {
  XaiTiming timing;
  if (a.interval_ms) timing.interval_ms = *a.interval_ms;
  if (a.max_poll_ms) timing.max_poll_ms = *a.max_poll_ms;
  XaiEndpoints ep;
  if (!a.device_endpoint && !a.token_endpoint) {
    ep = DORV_TRY(fetch_xai_discovery(a.discovery_url.value_or(std::string(kDiscoveryUrl))));
  } else if (a.device_endpoint && a.token_endpoint) {
    ep.device_authorization_endpoint =
        DORV_TRY(check_xai_endpoint(*a.device_endpoint, "device_authorization_endpoint"));
    ep.token_endpoint = DORV_TRY(check_xai_endpoint(*a.token_endpoint, "token_endpoint"));
  } else {
    return common::fail("both --device-endpoint and --token-endpoint are required");
  }
  const XaiDeviceCode code = DORV_TRY(request_xai_device_code(ep));
  Ordered ev = Ordered::object();
  ev["event"] = "device_code";
  ev["user_code"] = code.user_code;
  ev["verification_uri"] = code.verification_uri;
  ev["verification_uri_complete"] = device_flow::nullable(code.verification_uri_complete);
  ev["expires_in"] = device_flow::nullable(code.expires_in);
  ev["interval"] = device_flow::nullable(code.interval);
  device_flow::print_event(out, ev);

  const XaiLogin login = DORV_TRY(poll_xai_token(timing, code));
  Ordered done = Ordered::object();
  done["event"] = "authorized";
  done["email"] = device_flow::nullable(login.email);
  done["subject"] = device_flow::nullable(login.subject);
  done["expires_in"] = device_flow::nullable(login.expires_in);
  done["has_refresh_token"] = login.refresh_token.has_value();
  done["api_base_url"] = login.api_base_url;
  device_flow::print_event(out, done);
  return {};
}

}  // namespace dorv::provider_auth
