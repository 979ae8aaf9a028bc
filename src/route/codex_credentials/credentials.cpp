#include "route/codex_credentials/credentials.hpp"

#include <sys/random.h>

#include <chrono>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/codex_auth/credentials.hpp"
#include "core/credential_store/store.hpp"
#include "route/provider_auth/policy.hpp"
#include "route/route_plan/records.hpp"

namespace dorv::codex_credentials {
namespace {

namespace ca = codex_auth;
using S = BridgeCredentialStatus;

constexpr std::string_view kNoAccessToken = "dorv subscription credentials have no access token";
constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
constexpr std::uint64_t kExpiryMargin = 60;

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

bool passes_on(std::string_view text) {
  return text == ca::kNoLogin || text == ca::kRefreshRejected || text == ca::kRefreshUnavailable ||
         text == ca::kRefreshInvalid;
}

std::optional<std::string> valid_env(const char* name) {
  auto v = common::env::get(name);
  if (!v || !common::utf8::valid(*v)) return std::nullopt;
  return v;
}

common::Result<SubscriptionUpstream> upstream_from(const std::filesystem::path& home,
                                                   const ca::SubscriptionCredentials& c) {
  if (common::utf8::trim_white_space(c.access_token).empty())
    return common::fail(std::string(kNoAccessToken));
  if (c.expires_at_unix) {
    const auto now = static_cast<std::uint64_t>(common::unix_seconds_now());
    if (now + kExpiryMargin >= *c.expires_at_unix) return common::fail(std::string(kExpired));
  }
  SubscriptionUpstream u;
  u.config.base_url = std::string(route_plan::kCodexBackendBaseUrl);
  u.config.authorization = "Bearer " + c.access_token;
  u.config.extra_headers = {{"originator", "codex_cli_rs"}};
  u.config.account_id = c.account_id;
  u.config.chatgpt_backend = true;
  u.home = home;
  u.email = c.email;
  return u;
}

common::Result<UpstreamConfig> metered_from_env() {
  return metered_upstream(valid_env("OPENAI_API_KEY"), valid_env("OPENAI_BASE_URL"));
}

}  // namespace

BridgeCredentialStatus classify_credential_error(std::string_view t) {
  if (t == ca::kNoLogin) return S::NotConfigured;
  if (t == ca::kRefreshRejected) return S::RefreshRejected;
  if (t == ca::kRefreshUnavailable) return S::RefreshUnavailable;
  if (t == ca::kRefreshInvalid) return S::RefreshInvalid;
  if (starts_with(t, "dorv subscription credentials are corrupted") || t == kNoAccessToken)
    return S::Corrupt;
  for (std::string_view p :
       {"could not read dorv subscription credentials", "could not create dorv auth directory",
        "could not open dorv credential lock", "could not lock dorv credentials"})
    if (starts_with(t, p)) return S::Unreadable;
  return S::Expired;
}

std::string launch_refusal_message(BridgeCredentialStatus status) {
  constexpr std::string_view login = "dorv auth login codex --acknowledge-experimental";
  std::string rest;
  switch (status) {
    case S::NotConfigured:
      rest =
          "no Codex bridge credential is configured.\n\nChoose one:\nChatGPT subscription: dorv "
          "auth login codex --acknowledge-experimental\nOpenAI API (metered, pay-per-token): set "
          "OPENAI_API_KEY with DORV_ALLOW_METERED=1 and DORV_METERED_PROVIDER=codex\n\nA native "
          "Codex CLI login can be imported after confirmation in an interactive bridge "
          "launch.\nTo use that login now: dorv --codex --harness default";
      break;
    case S::Expired:
      rest = fmt::format(
          "the dorv-owned Codex bridge credential has expired or was revoked.\n\nRecover "
          "with:\n{}",
          login);
      break;
    case S::RefreshRejected:
      rest = fmt::format("the dorv-owned Codex refresh token was rejected.\n\nRecover with:\n{}",
                         login);
      break;
    case S::RefreshUnavailable:
      rest =
          "credential refresh is temporarily unavailable. Retry after the connection or provider "
          "recovers";
      break;
    case S::RefreshInvalid:
      rest = "credential refresh returned an invalid response. Retry or update dorv";
      break;
    case S::Corrupt:
      rest = fmt::format(
          "the dorv-owned Codex bridge credential is corrupt.\n\nRecover with:\ndorv auth logout "
          "codex\n{}",
          login);
      break;
    case S::Unreadable:
    case S::Usable:
      rest = fmt::format(
          "the dorv-owned Codex bridge credential is unreadable.\n\nRestore access to the dorv "
          "credential store, then run:\n{}",
          login);
      break;
  }
  return "cannot launch Claude with the Codex provider: " + rest;
}

common::Result<SubscriptionUpstream> load_subscription_upstream() {
  auto home = common::home_dir();
  if (!home) return common::fail("no home directory");
  auto fresh = ca::load_fresh_credentials(*home);
  if (!fresh)
    return common::fail(passes_on(fresh.error().text) ? fresh.error().text : std::string(kExpired));
  return upstream_from(*home, *fresh);
}

common::Result<UpstreamConfig> metered_upstream(std::optional<std::string> key,
                                                std::optional<std::string> base_url) {
  const std::string_view k = key ? common::utf8::trim_white_space(*key) : std::string_view();
  if (k.empty()) return common::fail("OPENAI_API_KEY is not set");
  UpstreamConfig c;
  const std::string_view b =
      base_url ? common::utf8::trim_white_space(*base_url) : std::string_view();
  c.base_url = std::string(b.empty() ? kOpenAiBase : b);
  c.authorization = "Bearer " + std::string(k);
  return c;
}

UpstreamCredential resolve_upstream_credential() {
  auto sub = load_subscription_upstream();
  if (sub) return std::move(*sub);
  if (sub.error().text != ca::kNoLogin) return UpstreamError{sub.error().text};
  if (!provider_auth::codex_metered_allowed()) return UpstreamError{std::string(kNeedsMetered)};
  auto metered = metered_from_env();
  if (!metered) return UpstreamError{metered.error().text};
  return MeteredUpstream{std::move(*metered)};
}

BridgeCredentialStatus probe_bridge_credential() {
  auto home = common::home_dir();
  if (!home) return S::Unreadable;
  auto fresh = ca::load_fresh_credentials(*home);
  if (!fresh) {
    const S s = classify_credential_error(fresh.error().text);
    if (s != S::NotConfigured) return s;
    return provider_auth::codex_metered_allowed() && metered_from_env() ? S::Usable
                                                                        : S::NotConfigured;
  }
  auto sub = upstream_from(*home, *fresh);
  return sub ? S::Usable : classify_credential_error(sub.error().text);
}

std::optional<common::Result<UpstreamConfig>> recover_after_rejection(
    const UpstreamCredential& current, std::string_view authorization) {
  const auto* sub = std::get_if<SubscriptionUpstream>(&current);
  if (!sub || !starts_with(authorization, "Bearer ")) return std::nullopt;
  auto renewed = ca::refresh_after_rejection(sub->home, authorization.substr(7));
  if (!renewed) {
    const std::string& t = renewed.error().text;
    return common::Result<UpstreamConfig>(common::fail(
        t == ca::kRefreshRejected || t == ca::kRefreshUnavailable || t == ca::kRefreshInvalid
            ? t
            : std::string(kExpired)));
  }
  if (renewed->account_id != sub->config.account_id || renewed->email != sub->email)
    return common::Result<UpstreamConfig>(
        common::fail("Codex account changed during credential recovery"));
  auto next = upstream_from(sub->home, *renewed);
  if (!next) return common::Result<UpstreamConfig>(std::unexpected(next.error()));
  return common::Result<UpstreamConfig>(std::move(next->config));
}

bool prefer_cached_authorization(std::string_view resolved, std::string_view cached) {
  if (!starts_with(resolved, "Bearer ") || !starts_with(cached, "Bearer ") || resolved == cached)
    return false;
  const auto fresh = ca::jwt_expiry(resolved.substr(7));
  const auto kept = ca::jwt_expiry(cached.substr(7));
  if (!fresh || !kept || *kept <= *fresh) return false;
  const auto now = static_cast<std::uint64_t>(common::unix_seconds_now());
  return now + kExpiryMargin < *kept;
}

common::Result<ca::SubscriptionCredentials> read_codex_cli_login() {
  std::filesystem::path codex_home;
  if (auto set = common::env::get("CODEX_HOME")) {
    codex_home = *set;
  } else if (auto home = common::home_dir()) {
    codex_home = *home / ".codex";
  } else {
    return common::fail("no Codex home directory");
  }
  auto text = common::read_file(codex_home / "auth.json", 1 << 20);
  if (!text) return common::fail("Codex auth.json is not readable");
  auto j = nlohmann::json::parse(*text, nullptr, false);
  credential_store::wipe(*text);
  if (j.is_discarded()) return common::fail("Codex auth.json is not valid JSON");
  auto token = [&](const char* pointer) -> std::optional<std::string> {
    const auto ptr = nlohmann::json::json_pointer(pointer);
    if (!j.contains(ptr) || !j.at(ptr).is_string()) return std::nullopt;
    std::string v = j.at(ptr).get<std::string>();
    if (common::utf8::trim_white_space(v).empty()) return std::nullopt;
    return v;
  };
  auto access = token("/tokens/access_token");
  if (!access) return common::fail("Codex auth.json has no access token");
  auto refresh = token("/tokens/refresh_token");
  if (!refresh) return common::fail("Codex auth.json has no refresh token");
  ca::SubscriptionCredentials c;
  c.expires_at_unix = ca::jwt_expiry(*access);
  if (c.expires_at_unix) {
    const auto now = static_cast<std::uint64_t>(common::unix_seconds_now());
    if (now + kExpiryMargin >= *c.expires_at_unix)
      return common::fail("the Codex login has expired -- run `codex login`");
  }
  c.account_id = token("/tokens/account_id");
  auto email_of = [](const std::optional<std::string>& jwt) -> std::optional<std::string> {
    if (!jwt) return std::nullopt;
    auto payload = ca::decode_jwt_payload(*jwt);
    if (!payload) return std::nullopt;
    auto claims = nlohmann::json::parse(*payload, nullptr, false);
    if (!claims.is_object() || !claims.contains("email") || !claims["email"].is_string())
      return std::nullopt;
    std::string e = claims["email"].get<std::string>();
    if (common::utf8::trim_white_space(e).empty()) return std::nullopt;
    return e;
  };
  auto id_token = token("/tokens/id_token");
  c.email = id_token && ca::decode_jwt_payload(*id_token) ? email_of(id_token) : email_of(access);
  c.access_token = std::move(*access);
  c.refresh_token = std::move(*refresh);
  return c;
}

common::Result<std::string> new_session_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return common::fail("the system random source failed");
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace dorv::codex_credentials
