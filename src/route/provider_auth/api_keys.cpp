#include "route/provider_auth/api_keys.hpp"

#include <fmt/core.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "cli/args/prescan.hpp"
#include "common/env.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "vantor_api/http.hpp"

namespace dorv::provider_auth {
namespace {

namespace cs = credential_store;
namespace http = vantor_api::http;
using P = launch_plan::ModelProvider;

constexpr KeyProvider kProviders[] = {
    {"DeepSeek", "deepseek", P::DeepSeek, "dorv.deepseek", "api-key-v1", "DEEPSEEK_API_KEY",
     "DORV_DEEPSEEK_API_BASE", "https://api.deepseek.com", "/user/balance",
     "dorv auth login deepseek"},
    {"Kimi", "kimi", P::Kimi, "dorv.kimi", "api-key-v1", "KIMI_API_KEY", "DORV_KIMI_API_BASE",
     "https://api.moonshot.ai", "/v1/models", "dorv auth login kimi"},
    {"OpenRouter", "openrouter", P::OpenRouter, "dorv.openrouter", "api-key-v1",
     "OPENROUTER_API_KEY", "DORV_OPENROUTER_API_BASE", "https://openrouter.ai", "/api/v1/key",
     "dorv auth login openrouter"},
};

constexpr std::size_t kRejectionBodyCap = 4096;

// The body's first bytes (at most the cap) as text; a body that is not UTF-8 counts as empty.
std::string bounded_body(http::HttpResponse& response) {
  std::string out;
  char buf[1024];
  while (out.size() < kRejectionBodyCap) {
    const std::size_t want = std::min(sizeof buf, kRejectionBodyCap - out.size());
    auto n = response.body().read(std::span<char>(buf, want));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  // A cut at the cap may end inside a character: that tail goes; any other bad byte makes the
  // whole body count as empty.
  if (auto bad = common::utf8::first_invalid(out)) {
    if (bad->length == 0 && out.size() == kRejectionBodyCap)
      out.resize(bad->valid_up_to);
    else
      out.clear();
  }
  return out;
}

std::string rejection_message(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_discarded()) {
    const auto ptr = nlohmann::json::json_pointer("/error/message");
    if (json.contains(ptr) && json.at(ptr).is_string()) return json.at(ptr).get<std::string>();
  }
  if (body.empty()) return "authentication failed";
  std::string line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

const KeyProvider* key_provider(launch_plan::ModelProvider provider) {
  for (const auto& p : kProviders)
    if (p.provider == provider) return &p;
  return nullptr;
}

const KeyProvider* key_provider_by_id(std::string_view id) {
  for (const auto& p : kProviders)
    if (p.id == id) return &p;
  return nullptr;
}

std::optional<std::string> moved_api_base(launch_plan::ModelProvider provider) {
  const auto* p = key_provider(provider);
  return p ? common::env::get_nonempty(p->base_variable) : std::nullopt;
}

std::string key_check_url(const KeyProvider& p) {
  std::string base(p.default_base);
  if (auto moved = moved_api_base(p.provider)) base = *moved;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(p.check_path);
}

cs::Store open_api_key_store(const KeyProvider& p) {
  return cs::open(p.service, p.account, p.key_variable);
}

cs::Store open_stored_key(const KeyProvider& p) {
  return cs::open(p.service, p.account);
}

bool is_well_formed_key(std::string_view text) {
  return common::utf8::trim_white_space(text) == text && args::looks_like_api_key(text);
}

std::string mask_key(std::string_view key) {
  // Characters, not bytes: walk back over four UTF-8 sequences.
  std::size_t start = key.size();
  for (int n = 0; n < 4 && start > 0; ++n) {
    --start;
    start = common::utf8::boundary_before(key, start);
  }
  return "****" + std::string(key.substr(start));
}

std::string key_fingerprint(std::string_view key) {
  std::size_t chars = 0;
  for (unsigned char c : key)
    if ((c & 0xC0) != 0x80) ++chars;
  return fmt::format("{} chars, sha256 {}", chars, common::sha256::hex(key).substr(0, 12));
}

std::string scrub_key(std::string_view message, std::string_view key) {
  const std::string mask = mask_key(key);
  std::string out(message);
  if (!key.empty())
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at))
      out.replace(at, key.size(), mask), at += mask.size();
  static const re2::RE2 pattern("sk-[A-Za-z0-9_-]{8,}");
  re2::RE2::GlobalReplace(&out, pattern, mask);
  return out;
}

KeyCheck check_key_online(std::string_view url, std::string_view key) {
  // The engine holds the deadline over the whole exchange, so the caller's wait is bounded by it
  // whatever the provider does.
  auto request = http::default_get_request(std::string(url));
  request.total_timeout = kKeyCheckDeadline;
  request.connect_timeout = kKeyCheckDeadline;
  request.read_timeout = kKeyCheckDeadline;
  request.max_redirects = 0;
  std::string bearer = "Bearer " + std::string(key);
  http::request_set_header(request, "Authorization", bearer);
  cs::wipe(bearer);
  auto result = http::execute_blocking(request);
  for (auto& [name, value] : request.headers) cs::wipe(value);
  if (result) return result->status() == 200 ? KeyCheck(KeyAccepted{}) : KeyCheckUnavailable{};
  const auto* status = result.error().status_error();
  if (!status || (status->status != 401 && status->status != 403) || !status->response)
    return KeyCheckUnavailable{};
  const std::string body = bounded_body(*status->response);
  return KeyRejected{status->status, scrub_key(rejection_message(body), key)};
}

KeyAssessment assess_key(std::string_view key, const std::string& check_url,
                         const std::function<void(std::string_view)>& warn) {
  if (!is_well_formed_key(key)) return KeyMalformed{key_fingerprint(key)};
  auto check = check_key_online(check_url, key);
  if (auto* r = std::get_if<KeyRejected>(&check))
    return KeyRefused{r->status, scrub_key(r->message, key), mask_key(key), key_fingerprint(key)};
  if (std::holds_alternative<KeyCheckUnavailable>(check) && warn) warn(kOfflineWarning);
  return KeyValid{};
}

namespace {

common::Result<bool, cs::Error> well_formed_in(const cs::Store& store) {
  auto got = cs::read(store);
  if (!got) return std::unexpected(got.error());
  if (!*got) return false;
  const bool ok = is_well_formed_key(**got);
  cs::wipe(**got);
  return ok;
}

}  // namespace

common::Result<bool, cs::Error> has_valid_stored_key(const KeyProvider& p) {
  return well_formed_in(open_api_key_store(p));
}

common::Result<bool, cs::Error> stored_key_status(const KeyProvider& p) {
  return well_formed_in(open_stored_key(p));
}

common::Result<std::string> load_gateway_key(launch_plan::ModelProvider provider) {
  if (provider != P::DeepSeek && provider != P::Kimi)
    return common::fail(fmt::format("the serve gateway keeps no API key for provider {}",
                                    launch_plan::enum_name(provider)));
  const KeyProvider& p = *key_provider(provider);
  auto got = cs::read(open_api_key_store(p));
  if (!got) return common::fail(got.error().message());
  if (*got && !common::utf8::trim_white_space(**got).empty()) return std::move(**got);
  return common::fail(
      fmt::format("{} credentials are missing; run `{}`", p.display_name, p.login_hint));
}

}  // namespace dorv::provider_auth
