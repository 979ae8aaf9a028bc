#pragma once
// The three providers reached with a plain API key (DeepSeek, Kimi, OpenRouter): their store
// entries, the rule for a usable key, the display forms that never reveal one (mask and
// fingerprint), the scrubbing of keys out of upstream texts, the online check that asks the
// provider whether it accepts a key, and the quick questions harness detection, setup and the
// serve gateway ask of the store.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "core/credential_store/store.hpp"
#include "core/launch_plan/enums.hpp"

namespace dorv::provider_auth {

struct KeyProvider {
  std::string_view display_name;  // "DeepSeek"
  std::string_view id;            // "deepseek"
  launch_plan::ModelProvider provider;
  std::string_view service;        // "dorv.deepseek"
  std::string_view account;        // "api-key-v1"
  std::string_view key_variable;   // "DEEPSEEK_API_KEY"
  std::string_view base_variable;  // the variable that moves the provider's API base (tests)
  std::string_view default_base;   // "https://api.deepseek.com"
  std::string_view check_path;     // "/user/balance"
  std::string_view login_hint;     // "dorv auth login deepseek"
};

// DeepSeek, Kimi and OpenRouter have a descriptor; other providers none.
const KeyProvider* key_provider(launch_plan::ModelProvider provider);
const KeyProvider* key_provider_by_id(std::string_view id);

// The provider's API base as its base variable moves it (set and non-empty), or nothing: the key
// check, the gateway and a direct launch all follow it.
std::optional<std::string> moved_api_base(launch_plan::ModelProvider provider);

// The provider's key-check URL: its API base (default_base, or the value of base_variable) and
// check_path.
std::string key_check_url(const KeyProvider& p);

// The descriptor's entry with its key variable as the last source.
credential_store::Store open_api_key_store(const KeyProvider& p);
// The stored entry alone.
credential_store::Store open_stored_key(const KeyProvider& p);

// No surrounding white space, at least 20 characters, "sk-", then ASCII letters, digits, "-"
// and "_".
bool is_well_formed_key(std::string_view text);
// "****" and the last four characters (all of a shorter text).
std::string mask_key(std::string_view key);
// "{N} chars, sha256 {first 12 hex digits}".
std::string key_fingerprint(std::string_view key);
// Every occurrence of the key, then every "sk-" token of eight or more characters, as the mask.
std::string scrub_key(std::string_view message, std::string_view key);

struct KeyAccepted {};
struct KeyRejected {
  std::uint16_t status = 0;
  std::string message;  // scrubbed
};
struct KeyCheckUnavailable {};
using KeyCheck = std::variant<KeyAccepted, KeyRejected, KeyCheckUnavailable>;

inline constexpr std::chrono::seconds kKeyCheckDeadline{5};

// GET the key-check URL with the key as bearer token, no redirects, 5 s for the whole exchange;
// the caller waits at most 5 s for the answer whatever the request does.
KeyCheck check_key_online(std::string_view url, std::string_view key);

struct KeyValid {};
struct KeyMalformed {
  std::string fingerprint;
};
struct KeyRefused {
  std::uint16_t status = 0;
  std::string message, mask, fingerprint;
};
using KeyAssessment = std::variant<KeyValid, KeyMalformed, KeyRefused>;

inline constexpr std::string_view kOfflineWarning =
    "[dorv] warning: could not validate provider API key; continuing offline";

// A malformed key is refused without a request; an unreachable provider writes the offline
// warning through `warn` and counts as valid.
KeyAssessment assess_key(std::string_view key, const std::string& check_url,
                         const std::function<void(std::string_view)>& warn);

// A well-formed key is present (stored or in the key variable); no online check.
common::Result<bool, credential_store::Error> has_valid_stored_key(const KeyProvider& p);
// A well-formed key is stored (vault or file; the key variable does not count).
common::Result<bool, credential_store::Error> stored_key_status(const KeyProvider& p);

// The serve gateway's key: the DeepSeek entry for DeepSeek and only there, the Kimi entry for
// Kimi; any other provider is an error (never another provider's key). The text as stored, or
// an error text.
common::Result<std::string> load_gateway_key(launch_plan::ModelProvider provider);

}  // namespace dorv::provider_auth
