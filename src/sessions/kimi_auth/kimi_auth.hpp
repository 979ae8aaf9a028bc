#pragma once
// The Kimi Code sign-in by the OAuth device authorization grant behind the hidden
// `__kimi-device-login` command, and the renewal of the login kept in the credential store.
// Error texts that quote a provider's answer are scrubbed of tokens and cut short.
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

namespace dorv::kimi_auth {

enum class Domain : std::uint8_t { Com, Ai };

struct KimiEndpoints {
  std::string device_authorization_url;
  std::string token_url;
  std::string api_base_url;
  Domain domain = Domain::Com;
};

struct KimiDeviceCode {
  std::string device_code, user_code, verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> expires_in, interval;
};

struct KimiTokens {
  std::string access_token;
  std::optional<std::string> refresh_token, token_type, scope;
  std::optional<std::uint64_t> expires_in, expires_at_unix;
  std::string device_id, domain, api_base_url, token_endpoint;
  friend bool operator==(const KimiTokens&, const KimiTokens&) = default;
};

struct OAuthReply {
  std::uint16_t status = 0;
  std::string body;
};

struct Pending {};
struct SlowDown {};
using PollOutcome = std::variant<KimiTokens, Pending, SlowDown>;

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string_view domain_name(Domain d);  // the full domain name
common::Result<Domain> parse_domain(std::string_view text);
KimiEndpoints default_endpoints(Domain d);
common::Result<std::string> check_endpoint_override(std::string_view text, std::string_view label);
std::string endpoint_host(std::string_view after_scheme);
std::string device_name();
std::string device_model();
std::string device_id();
Pairs msh_headers(std::string_view device_id);
std::string form_escape(std::string_view text);
std::string encode_form(const Pairs& form);
common::Result<OAuthReply> post_form(const std::string& url, const Pairs& headers,
                                     const Pairs& form);
common::Result<KimiDeviceCode> parse_device_code(std::string_view body);
common::Result<PollOutcome> read_poll_reply(const OAuthReply& reply, const KimiEndpoints& ep,
                                            std::string_view device_id, std::uint64_t now_ms);
common::Result<KimiTokens> tokens_from_reply(const nlohmann::json& answer, const KimiEndpoints& ep,
                                             std::string_view device_id, std::uint64_t now_ms);
// Keys in the event order; holds no token.
nlohmann::ordered_json login_details(const KimiTokens& t);

std::string tokens_to_json(const KimiTokens& t);
common::Result<KimiTokens> tokens_from_json(std::string_view text);

// A provider answer made fit for an error text: token-like members masked, the known secrets
// masked, cut to a few hundred bytes.
std::string scrub_body(std::string_view body, const std::vector<std::string>& secrets = {});

// The store entry "dorv.kimi" / "oauth-device-v1" (no environment variable).
credential_store::Store open_login_store();
common::Result<std::optional<KimiTokens>> load_stored_login(const credential_store::Store& s);
common::Result<void> save_login(const credential_store::Store& s, const KimiTokens& t);

// Events go to `out`; the error message is what follows "kimi device login: ".
common::Result<void> run_device_login(const cli::KimiDeviceLoginArgs& args,
                                      std::FILE* out = stdout);

}  // namespace dorv::kimi_auth
