#include "sessions/meta_auth/meta_auth.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "core/device_flow/events.hpp"
#include "core/device_flow/poll.hpp"
#include "core/device_flow/records.hpp"
#include "route/provider_auth/answer_scrub.hpp"
#include "sessions/kimi_auth/kimi_auth.hpp"

namespace dorv::meta_auth {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
namespace df = device_flow;

constexpr std::string_view kClientId = "5829471036284751";
constexpr std::string_view kIdentityBase = "https://auth.meta.ai";
constexpr std::string_view kApiBase = "https://api.meta.ai";
constexpr std::string_view kDefaultApiBaseUrl = "https://api.meta.ai/v1";
constexpr std::string_view kUserAgent = "muse-code/1.0.2";
constexpr std::string_view kService = "dorv.meta";
constexpr std::string_view kAccount = "oauth-device-v1";
constexpr std::uint64_t kSlowDownMs = 5000;
constexpr df::ExchangeWords kWords{"meta oauth request failed: ", "meta oauth: read response: "};

std::string trimmed(std::string_view s) {
  return std::string(common::ascii::trim(s));
}

common::Result<Json> parse_value(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return common::fail(e.what());
  }
}

bool json_flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string_view default_api_base_url() {
  return kDefaultApiBaseUrl;
}

std::string credential_to_json(const MetaCredential& c) {
  Ordered j = Ordered::object();
  j["access_token"] = c.access_token;
  if (c.dca_token) j["dca_token"] = *c.dca_token;
  if (c.api_key) j["api_key"] = *c.api_key;
  if (c.token_type) j["token_type"] = *c.token_type;
  j["base_url"] = c.base_url;
  if (c.email) j["email"] = *c.email;
  if (c.name) j["name"] = *c.name;
  if (c.dca_expires_at_unix) j["dca_expires_at_unix"] = *c.dca_expires_at_unix;
  j["last_login_unix"] = c.last_login_unix;
  return j.dump();
}

common::Result<MetaCredential> credential_from_json(std::string_view text) {
  auto j = DORV_TRY(df::parse_unique_object(text));
  MetaCredential c;
  auto req = [&](const char* key) -> common::Result<void> {
    if (!j.contains(key)) return common::fail(std::string("missing field `") + key + "`");
    return {};
  };
  DORV_TRY(req("access_token"));
  DORV_TRY(df::read_text(j, "access_token", c.access_token));
  DORV_TRY(df::read_optional_text(j, "dca_token", c.dca_token));
  DORV_TRY(df::read_optional_text(j, "api_key", c.api_key));
  DORV_TRY(df::read_optional_text(j, "token_type", c.token_type));
  DORV_TRY(req("base_url"));
  DORV_TRY(df::read_text(j, "base_url", c.base_url));
  DORV_TRY(df::read_optional_text(j, "email", c.email));
  DORV_TRY(df::read_optional_text(j, "name", c.name));
  DORV_TRY(df::read_optional_u64(j, "dca_expires_at_unix", c.dca_expires_at_unix));
  DORV_TRY(req("last_login_unix"));
  std::optional<std::uint64_t> last;
  DORV_TRY(df::read_optional_u64(j, "last_login_unix", last));
  if (!last) return common::fail("missing field `last_login_unix`");
  c.last_login_unix = *last;
  return c;
}

credential_store::Store open_login_store() {
  return credential_store::open(kService, kAccount);
}

common::Result<std::optional<MetaCredential>> load_credential(const credential_store::Store& s) {
  auto text = credential_store::read(s);
  if (!text) return common::fail("meta credential store: " + text.error().message());
  if (!*text) return std::optional<MetaCredential>();
  auto c = credential_from_json(**text);
  credential_store::wipe(**text);
  if (!c) return common::fail("meta credential store: unreadable entry: " + c.error().message());
  return std::optional<MetaCredential>(std::move(*c));
}

common::Result<void> save_credential(const credential_store::Store& s, const MetaCredential& c) {
  std::string text;
  try {
    text = credential_to_json(c);
  } catch (const Json::exception& e) {
    return common::fail(std::string("meta credential encode: ") + e.what());
  }
  auto wrote = credential_store::write(s, text);
  credential_store::wipe(text);
  if (!wrote) return common::fail("meta credential store: " + wrote.error().message());
  return {};
}

Ordered status_summary(const MetaCredential& c) {
  Ordered d = Ordered::object();
  d["base_url"] = c.base_url;
  d["email"] = device_flow::nullable(c.email);
  d["name"] = device_flow::nullable(c.name);
  d["has_api_key"] = c.api_key.has_value();
  d["dca_expires_at_unix"] = device_flow::nullable(c.dca_expires_at_unix);
  d["last_login_unix"] = c.last_login_unix;
  return d;
}

common::Result<std::string> validate_endpoint(std::string_view text, std::string_view label) {
  const std::string t = trimmed(text);
  const std::string l(label);
  if (t.empty()) return common::fail("meta " + l + " endpoint is empty");
  const std::string low = common::ascii::lower(t);
  if (low.starts_with("https://") || low.starts_with("http://127.0.0.1:") ||
      low.starts_with("http://[::1]:") || low.starts_with("http://localhost:"))
    return t;
  return common::fail("meta " + l +
                      " endpoint must be an https URL (loopback http is allowed for tests): " + t);
}

MetaEndpoints default_endpoints() {
  return {std::string(kIdentityBase) + "/oidc/device/authorization/",
          std::string(kIdentityBase) + "/oidc/device/token/",
          std::string(kApiBase) + "/muse-code/key"};
}

common::Result<df::Reply> post_form(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& form,
                                    const df::HeaderPairs& headers) {
  return df::post(url, "application/x-www-form-urlencoded", headers, kimi_auth::encode_form(form),
                  kWords);
}

common::Result<df::Reply> post_json(const std::string& url, std::string_view body,
                                    const df::HeaderPairs& headers) {
  return df::post(url, "application/json", headers, body, kWords);
}

common::Result<MetaDeviceCode> parse_device_code(std::string_view body) {
  auto j = parse_value(body);
  if (!j) return common::fail("meta device code: parse response: " + j.error().message());
  MetaDeviceCode c;
  auto device = df::nonblank_text(*j, "device_code");
  if (!device) return common::fail("meta device code: response has no device_code");
  auto user = df::nonblank_text(*j, "user_code");
  if (!user) return common::fail("meta device code: response has no user_code");
  c.device_code = std::move(*device);
  c.user_code = std::move(*user);
  c.verification_uri = df::nonblank_text(*j, "verification_uri");
  c.verification_uri_complete = df::nonblank_text(*j, "verification_uri_complete");
  c.expires_in = df::positive_integer(*j, "expires_in");
  c.interval = df::positive_integer(*j, "interval");
  return c;
}

common::Result<MetaTokenPoll> classify_token_response(const df::Reply& reply,
                                                      std::uint64_t now_unix) {
  const std::string status = std::to_string(reply.status);
  auto j = parse_value(reply.body);
  if (!j)
    return common::fail("meta token response: parse body (status " + status +
                        "): " + j.error().message());
  const std::string error = df::nonblank_text(*j, "error").value_or("");
  if (reply.status == 200 && error.empty()) {
    MetaTokenGrant g;
    auto access = df::nonblank_text(*j, "access_token");
    if (!access) return common::fail("meta token response carries no access token");
    g.access_token = std::move(*access);
    g.expires_in = df::positive_integer(*j, "expires_in");
    if (g.expires_in)
      g.expires_at_unix =
          now_unix > UINT64_MAX - *g.expires_in ? UINT64_MAX : now_unix + *g.expires_in;
    g.token_type = df::nonblank_text(*j, "token_type");
    return MetaTokenPoll(std::move(g));
  }
  if (error.empty())
    return common::fail("meta token endpoint answered status " + status +
                        " without an OAuth error: " + provider_auth::scrub_answer(reply.body));
  if (error == "authorization_pending") return MetaTokenPoll(Pending{});
  if (error == "slow_down") return MetaTokenPoll(SlowDown{});
  if (error == "access_denied") return common::fail("meta device authorization denied");
  if (error == "expired_token") return common::fail("meta device code expired");
  const std::string description = df::nonblank_text(*j, "error_description").value_or("");
  return common::fail("meta authorization server error: " + provider_auth::scrub_answer(error) +
                      ": " + provider_auth::scrub_answer(description));
}

common::Result<MetaMintedKey> parse_mint_response(std::string_view body) {
  auto j = parse_value(body);
  if (!j) return common::fail("meta mint: parse response: " + j.error().message());
  auto key = df::nonblank_text(*j, "api_key");
  if (!key) return common::fail("meta mint response has no api_key");
  MetaMintedKey k;
  k.api_key = std::move(*key);
  k.base_url = df::nonblank_text(*j, "base_url");
  k.user_email = df::nonblank_text(*j, "user_email");
  k.user_full_name = df::nonblank_text(*j, "user_full_name");
  k.subs_tier_name = df::nonblank_text(*j, "subs_tier_name");
  k.is_subs_active = json_flag(*j, "is_subs_active");
  k.has_payment_method = json_flag(*j, "has_payment_method");
  k.require_payment = json_flag(*j, "require_payment");
  k.can_subscribe = json_flag(*j, "can_subscribe");
  return k;
}

MetaCredential build_credential(const MetaLoginOutcome& o, std::uint64_t now_unix) {
  MetaCredential c;
  c.dca_token = o.grant.access_token;
  c.token_type = o.grant.token_type;
  c.last_login_unix = now_unix;
  if (const auto* k = std::get_if<MetaMintedKey>(&o.mint)) {
    c.access_token = k->api_key;
    c.api_key = k->api_key;
    c.base_url = k->base_url.value_or(std::string(kDefaultApiBaseUrl));
    c.email = k->user_email;
    c.name = k->user_full_name;
  } else {
    c.access_token = o.grant.access_token;
    c.base_url = std::string(kDefaultApiBaseUrl);
    c.dca_expires_at_unix = o.grant.expires_at_unix;
  }
  return c;
}

Ordered account_summary(const MetaMintedKey& k) {
  Ordered a = Ordered::object();
  a["base_url"] = k.base_url.value_or(std::string(kDefaultApiBaseUrl));
  a["email"] = device_flow::nullable(k.user_email);
  a["name"] = device_flow::nullable(k.user_full_name);
  a["subs_tier_name"] = device_flow::nullable(k.subs_tier_name);
  a["subs_active"] = k.is_subs_active;
  a["has_payment_method"] = k.has_payment_method;
  a["require_payment"] = k.require_payment;
  a["can_subscribe"] = k.can_subscribe;
  return a;
}

Ordered authorized_details(const MetaLoginOutcome& o) {
  Ordered d = Ordered::object();
  const auto* k = std::get_if<MetaMintedKey>(&o.mint);
  d["has_api_key"] = k != nullptr;
  d["token_type"] = device_flow::nullable(o.grant.token_type);
  d["expires_at_unix"] = device_flow::nullable(o.grant.expires_at_unix);
  if (k)
    d["account"] = account_summary(*k);
  else
    d["mint_problem"] = std::get<std::string>(o.mint);
  return d;
}

namespace {

std::variant<MetaMintedKey, std::string> mint_key(const std::string& mint_url,
                                                  const std::string& dca) {
  const std::string body = Json{{"dca_token", dca}}.dump();
  auto reply =
      post_json(mint_url, body,
                {{"Authorization", "Bearer " + dca}, {"User-Agent", std::string(kUserAgent)}});
  if (!reply) return reply.error().message();
  if (reply->status < 200 || reply->status > 299)
    return "meta mint key failed (HTTP " + std::to_string(reply->status) +
           "): " + provider_auth::scrub_answer(reply->body, {dca});
  auto key = parse_mint_response(reply->body);
  if (!key) return provider_auth::scrub_answer(key.error().message(), {dca});
  return std::move(*key);
}

common::Result<void> log_in(const MetaEndpoints& ep, const cli::MetaDeviceLoginArgs& a,
                            const credential_store::Store& store, std::FILE* out) {
  const df::HeaderPairs agent = {{"User-Agent", std::string(kUserAgent)}};
  auto reply = DORV_TRY(
      post_form(ep.device_authorization_url, {{"client_id", std::string(kClientId)}}, agent));
  if (reply.status != 200)
    return common::fail("meta device code request failed with status " +
                        std::to_string(reply.status) + ": " +
                        provider_auth::scrub_answer(reply.body));
  const MetaDeviceCode code = DORV_TRY(parse_device_code(reply.body));
  Ordered ev = Ordered::object();
  ev["event"] = "device_code";
  ev["user_code"] = code.user_code;
  ev["verification_uri"] = device_flow::nullable(code.verification_uri);
  ev["verification_uri_complete"] = device_flow::nullable(code.verification_uri_complete);
  ev["expires_in"] = device_flow::nullable(code.expires_in);
  ev["interval"] = device_flow::nullable(code.interval);
  device_flow::print_event(out, ev);

  df::PollSchedule schedule;
  schedule.interval_ms =
      df::poll_interval_ms(a.interval_ms.value_or(5000), code.interval.value_or(0));
  schedule.slow_down_ms = kSlowDownMs;
  schedule.bound_ms =
      df::poll_bound_ms(a.max_poll_ms.value_or(900000), code.expires_in.value_or(0));
  schedule.order = df::PollOrder::check_pause_poll;
  schedule.expired_message = "meta device authorization timed out before approval";
  const std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
      {"device_code", code.device_code},
      {"client_id", std::string(kClientId)}};
  std::optional<MetaTokenGrant> grant;
  DORV_TRY(df::poll_until(schedule, [&]() -> common::Result<df::PollStep> {
    auto polled = DORV_TRY(post_form(ep.token_url, form, agent));
    auto step = DORV_TRY(classify_token_response(polled, device_flow::unix_seconds_now()));
    if (std::holds_alternative<Pending>(step)) return df::PollStep::pending;
    if (std::holds_alternative<SlowDown>(step)) return df::PollStep::slow_down;
    grant = std::get<MetaTokenGrant>(std::move(step));
    return df::PollStep::granted;
  }));

  MetaLoginOutcome outcome{*grant, mint_key(ep.mint_url, grant->access_token)};
  DORV_TRY(save_credential(store, build_credential(outcome, device_flow::unix_seconds_now())));
  Ordered done = Ordered::object();
  done["event"] = "authorized";
  done["details"] = authorized_details(outcome);
  device_flow::print_event(out, done);
  if (const auto* problem = std::get_if<std::string>(&outcome.mint)) return common::fail(*problem);
  return {};
}

}  // namespace

common::Result<void> run_device_login(const cli::MetaDeviceLoginArgs& a, std::FILE* out) {
  if (a.device_endpoint.has_value() != a.token_endpoint.has_value())
    return common::fail("both --device-endpoint and --token-endpoint are required");
  MetaEndpoints ep = default_endpoints();
  if (a.device_endpoint) {
    ep.device_authorization_url =
        DORV_TRY(validate_endpoint(*a.device_endpoint, "device_authorization"));
    ep.token_url = DORV_TRY(validate_endpoint(*a.token_endpoint, "token"));
  }
  if (a.mint_url) ep.mint_url = DORV_TRY(validate_endpoint(*a.mint_url, "mint"));
  const auto store = open_login_store();
  if (a.status) {
    auto stored = DORV_TRY(load_credential(store));
    Ordered ev = Ordered::object();
    ev["event"] = "status";
    ev["details"] = stored ? status_summary(*stored) : Ordered(nullptr);
    device_flow::print_event(out, ev);
    return {};
  }
  return log_in(ep, a, store, out);
}

}  // namespace dorv::meta_auth
