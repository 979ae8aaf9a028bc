#pragma once
// Which credential reaches the Codex backend when Claude Code runs on the Codex provider: dorv's
// own ChatGPT subscription login (refreshed before use when about to expire), else, only where
// the metered policy allows it, OPENAI_API_KEY. Also the state of that credential for launch
// checks, the refusal texts, one recovery after a rejected token, the Codex CLI's own login and
// the session ids of upstream requests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "core/codex_auth/credentials.hpp"

namespace dorv::codex_credentials {

struct UpstreamConfig {
  std::string base_url;
  std::string authorization;  // the whole header value
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<std::string> account_id;
  bool chatgpt_backend = false;
};

struct SubscriptionUpstream {
  UpstreamConfig config;
  std::filesystem::path home;
  std::optional<std::string> email;
};
struct MeteredUpstream {
  UpstreamConfig config;
};
struct UpstreamError {
  std::string text;
};
using UpstreamCredential = std::variant<SubscriptionUpstream, MeteredUpstream, UpstreamError>;

enum class BridgeCredentialStatus : std::uint8_t {
  NotConfigured = 0,
  Expired = 1,
  RefreshRejected = 2,
  RefreshUnavailable = 3,
  RefreshInvalid = 4,
  Corrupt = 5,
  Unreadable = 6,
  Usable = 7,
};

inline constexpr std::string_view kExpired =
    "the Codex login has expired -- run `dorv auth login codex`";
inline constexpr std::string_view kNeedsMetered =
    "no dorv ChatGPT subscription login; OPENAI_API_KEY is metered and needs DORV_ALLOW_METERED=1 "
    "and DORV_METERED_PROVIDER=codex";

BridgeCredentialStatus classify_credential_error(std::string_view text);
// "cannot launch Claude with the Codex provider: " and the lines of the status (0 to 6).
std::string launch_refusal_message(BridgeCredentialStatus status);

common::Result<SubscriptionUpstream> load_subscription_upstream();
UpstreamCredential resolve_upstream_credential();
BridgeCredentialStatus probe_bridge_credential();
// OPENAI_API_KEY's upstream: "OPENAI_API_KEY is not set" for an absent or blank key.
common::Result<UpstreamConfig> metered_upstream(std::optional<std::string> key,
                                                std::optional<std::string> base_url);

// After the backend rejected `authorization` ("Bearer <token>"): none when no recovery applies
// (not a subscription upstream, not a bearer value), the renewed configuration of the same
// account, or an error text.
std::optional<common::Result<UpstreamConfig>> recover_after_rejection(
    const UpstreamCredential& current, std::string_view authorization);

// Whether a token an earlier gateway request was left with (`cached`, "Bearer <token>") serves
// the next request in place of the freshly resolved one: only a bearer token that expires later
// than the resolved one and is not about to expire. A token whose expiry cannot be read is never
// preferred: nothing tells that it is the newer one.
bool prefer_cached_authorization(std::string_view resolved, std::string_view cached);

// The Codex CLI's own login (auth.json under CODEX_HOME, else ~/.codex) as a subscription
// record, for the launch to import.
common::Result<codex_auth::SubscriptionCredentials> read_codex_cli_login();

// 36 characters: 16 random bytes as 8-4-4-4-12 lower-case hexadecimal digits; an error when the
// random source fails (never a fixed id that two sessions would share).
common::Result<std::string> new_session_id();

}  // namespace dorv::codex_credentials
