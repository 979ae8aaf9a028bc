#pragma once
// Meta's device login behind the hidden `__meta-device-login` seam: the device authorization
// grant, the mint of a coding-API key with the device-flow token, and the stored credential
// ("dorv.meta" / "oauth-device-v1") with its secret-free status summary. Nothing else reads the
// entry and nothing renews it.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/cli/serve_seam_args.hpp"
#include "common/error.hpp"
#include "core/credential_store/store.hpp"
#include "core/device_flow/exchange.hpp"

namespace dorv::meta_auth {

struct MetaCredential {
  std::string access_token;
  std::optional<std::string> dca_token, api_key, token_type;
  std::string base_url;
  std::optional<std::string> email, name;
  std::optional<std::uint64_t> dca_expires_at_unix;
  std::uint64_t last_login_unix = 0;
  friend bool operator==(const MetaCredential&, const MetaCredential&) = default;
};

struct MetaEndpoints {
  std::string device_authorization_url, token_url, mint_url;
};

struct MetaDeviceCode {
  std::string device_code, user_code;
  std::optional<std::string> verification_uri, verification_uri_complete;
  std::optional<std::uint64_t> expires_in, interval;
};

struct MetaTokenGrant {
  std::string access_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in, expires_at_unix;
};

struct Pending {};
struct SlowDown {};
using MetaTokenPoll = std::variant<MetaTokenGrant, Pending, SlowDown>;

struct MetaMintedKey {
  std::string api_key;
  std::optional<std::string> base_url, user_email, user_full_name, subs_tier_name;
  bool is_subs_active = false, has_payment_method = false, require_payment = false,
       can_subscribe = false;
};

struct MetaLoginOutcome {
  MetaTokenGrant grant;
  std::variant<MetaMintedKey, std::string> mint;  // the key, or why none was minted
};

std::string_view default_api_base_url();  // the API base address followed by "/v1"

// The record's compact JSON (optional fields left out) and its reader.
std::string credential_to_json(const MetaCredential& c);
common::Result<MetaCredential> credential_from_json(std::string_view text);

credential_store::Store open_login_store();
common::Result<std::optional<MetaCredential>> load_credential(const credential_store::Store& s);
common::Result<void> save_credential(const credential_store::Store& s, const MetaCredential& c);
nlohmann::ordered_json status_summary(const MetaCredential& c);

common::Result<std::string> validate_endpoint(std::string_view text, std::string_view label);
MetaEndpoints default_endpoints();
common::Result<device_flow::Reply> post_form(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
    const device_flow::HeaderPairs& headers);
common::Result<device_flow::Reply> post_json(const std::string& url, std::string_view body,
                                             const device_flow::HeaderPairs& headers);
common::Result<MetaDeviceCode> parse_device_code(std::string_view body);
common::Result<MetaTokenPoll> classify_token_response(const device_flow::Reply& reply,
                                                      std::uint64_t now_unix);
common::Result<MetaMintedKey> parse_mint_response(std::string_view body);
MetaCredential build_credential(const MetaLoginOutcome& outcome, std::uint64_t now_unix);
nlohmann::ordered_json authorized_details(const MetaLoginOutcome& outcome);
nlohmann::ordered_json account_summary(const MetaMintedKey& key);

// Events go to `out`; the error message is what follows "meta device login: ". A login whose
// key mint failed keeps the device-flow credential and prints its authorized event, and still
// fails with the mint problem: the command did not get what it was run for.
common::Result<void> run_device_login(const cli::MetaDeviceLoginArgs& args,
                                      std::FILE* out = stdout);

}  // namespace dorv::meta_auth
