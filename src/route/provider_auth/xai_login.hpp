#pragma once
// xAI's device login (OAuth device authorization grant) behind the hidden `__xai-device-login`
// seam: discovery or two named endpoints, the device code, the poll until the user authorises,
// and two secret-free JSON lines. The grant stays in memory: nothing is stored.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli/serve_seam_args.hpp"
#include "common/error.hpp"
#include "core/device_flow/exchange.hpp"
#include "core/device_flow/records.hpp"

namespace dorv::provider_auth {

struct XaiEndpoints {
  std::string device_authorization_endpoint, token_endpoint;
};

struct XaiDeviceCode {
  std::optional<std::uint64_t> expires_in, interval;
  std::string device_code, user_code, verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::string token_endpoint;
};

struct XaiLogin {
  std::optional<std::uint64_t> expires_in, expires_at_unix;
  std::string access_token, token_endpoint, api_base_url;
  std::optional<std::string> refresh_token, id_token, token_type, email, subject;
};

struct XaiTiming {
  std::uint64_t interval_ms = 5000;
  std::uint64_t max_poll_ms = 1'800'000;
};

std::optional<std::string> trimmed_optional(const std::optional<std::string>& text);
struct IdTokenIdentity {
  std::optional<std::string> email, subject;
};
IdTokenIdentity id_token_identity(std::string_view id_token);

common::Result<std::string> check_xai_endpoint(std::string_view url, std::string_view label);
common::Result<XaiEndpoints> fetch_xai_discovery(const std::string& url);
common::Result<device_flow::Reply> post_xai_form(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& form);
common::Result<XaiDeviceCode> request_xai_device_code(const XaiEndpoints& endpoints);
common::Result<XaiLogin> xai_login_from_token(const device_flow::RawTokenResponse& token,
                                              const std::string& token_endpoint);
common::Result<XaiLogin> poll_xai_token(const XaiTiming& timing, const XaiDeviceCode& code);

// Events go to `out`; the error message is what follows "xai device login: ".
common::Result<void> run_xai_device_login(const cli::InternalXaiDeviceLoginArgs& args,
                                          std::FILE* out = stdout);

}  // namespace dorv::provider_auth
