#pragma once
// The lenient records a device login reads the identity server's answers into: the device
// authorization answer, the token endpoint's answer (grant or error alike) and the two endpoints
// of an OpenID discovery document. Every field may be missing; judging what is there is left to
// the login. A repeated key, a wrong type or trailing text is an error naming where.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::device_flow {

struct RawDeviceCode {
  std::string device_code, user_code, verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> expires_in, interval;
};

struct RawTokenResponse {
  std::optional<std::string> error, error_description;
  std::string access_token;
  std::optional<std::string> refresh_token, id_token, token_type;
  std::optional<std::uint64_t> expires_in;
};

struct DiscoveryDocument {
  std::string device_authorization_endpoint, token_endpoint;
};

// One JSON object with every top-level key once ("duplicate field `k`" otherwise); white space
// may follow it.
common::Result<nlohmann::json> parse_unique_object(std::string_view text);

// Field readers over such an object: a text (left as it is when missing), an optional text and an
// optional unsigned 64-bit number (null reads as absent); a wrong type is an error naming the key.
common::Result<void> read_text(const nlohmann::json& j, const char* key, std::string& into);
common::Result<void> read_optional_text(const nlohmann::json& j, const char* key,
                                        std::optional<std::string>& into);
common::Result<void> read_optional_u64(const nlohmann::json& j, const char* key,
                                       std::optional<std::uint64_t>& into);

// Readers for logins that take an answer as generic JSON: a string member trimmed and not blank,
// and a JSON integer above 0 (a string, a fraction, a negative number or 0 count as absent).
std::optional<std::string> nonblank_text(const nlohmann::json& j, const char* key);
std::optional<std::uint64_t> positive_integer(const nlohmann::json& j, const char* key);

common::Result<RawDeviceCode> read_device_code(std::string_view body);
common::Result<RawTokenResponse> read_token_response(std::string_view body);
common::Result<DiscoveryDocument> read_discovery(std::string_view body);

}  // namespace dorv::device_flow
