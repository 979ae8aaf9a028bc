/*
 * Parses an identity server's answer into one JSON object and copies known members into plain
 * records. Each record reader first calls parse_unique_object, then the field readers in turn, and
 * the first error ends it. Unknown members are ignored. Two further readers work on JSON the
 * caller already holds and return none instead of an error.
 */
#include "core/device_flow/records.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"

namespace dorv::device_flow {

using Json = nlohmann::json;

// Null counts as a wrong type here, unlike in the optional readers. A missing key leaves the
// record's empty string, so the caller can't tell missing from empty.
common::Result<void> read_text(const Json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_string()) return common::fail(std::string("invalid type for `") + key + "`");
  into = it->get<std::string>();
  return {};
}

common::Result<void> read_optional_text(const Json& j, const char* key,
                                        std::optional<std::string>& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return common::fail(std::string("invalid type for `") + key + "`");
  into = it->get<std::string>();
  return {};
}

// Negative numbers, fractions and numbers past the unsigned 64-bit range are refused.
common::Result<void> read_optional_u64(const Json& j, const char* key,
                                       std::optional<std::uint64_t>& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    into = it->get<std::uint64_t>();
    return {};
  }
  // The parser stores non-negative integers as unsigned, so this branch serves values that were
  // built in code from signed integers.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    into = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return {};
  }
  // The parser stores an integer too large for 64 bits as floating point, so 18446744073709551616
  // ends here just like 1.5.
  return common::fail(std::string("invalid value for `") + key +
                      "`: expected an unsigned 64-bit integer");
}

// A member holding "  ab " gives "ab"; one holding only blanks gives none, as does a number or a
// value that isn't an object.
std::optional<std::string> nonblank_text(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string v(common::ascii::trim(it->get_ref<const std::string&>()));
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> positive_integer(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  // The unsigned case must come first: is_number_integer() is also true for unsigned values, and
  // reading one above the signed range as int64 would turn it negative.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > 0 ? std::optional(v) : std::nullopt;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v > 0 ? std::optional(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  return std::nullopt;
}

// The parsed object holds one value per key, so a repeat can't be seen afterwards and has to be
// caught by the callback during parsing.
common::Result<Json> parse_unique_object(std::string_view body) {
  std::set<std::string> keys;
  std::string duplicate;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is a key of the outermost object, so repeats inside nested objects pass. Only the
    // first repeated key is kept for the message.
    if (event == Json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second && duplicate.empty())
      duplicate = parsed.get<std::string>();
    // Returning false would drop the element from the result.
    return true;
  };
  // The parser reports malformed or trailing text by throwing; the catch below turns that into an
  // ordinary failure, so callers handle one kind of error.
  try {
    Json j = Json::parse(body, cb);
    if (!duplicate.empty()) return common::fail("duplicate field `" + duplicate + "`");
    if (!j.is_object()) return common::fail("expected a JSON object");
    return j;
  } catch (const Json::exception& e) {
    return common::fail(e.what());
  }
}

common::Result<RawDeviceCode> read_device_code(std::string_view body) {
  const Json j = DORV_TRY(parse_unique_object(body));
  RawDeviceCode r;
  DORV_TRY(read_text(j, "device_code", r.device_code));
  DORV_TRY(read_text(j, "user_code", r.user_code));
  DORV_TRY(read_text(j, "verification_uri", r.verification_uri));
  DORV_TRY(read_optional_text(j, "verification_uri_complete", r.verification_uri_complete));
  DORV_TRY(read_optional_u64(j, "expires_in", r.expires_in));
  DORV_TRY(read_optional_u64(j, "interval", r.interval));
  return r;
}

// A pending answer such as {"error":"authorization_pending"} comes back as success with `error`
// set and an empty access_token, so the caller must look at both.
common::Result<RawTokenResponse> read_token_response(std::string_view body) {
  const Json j = DORV_TRY(parse_unique_object(body));
  RawTokenResponse r;
  DORV_TRY(read_optional_text(j, "error", r.error));
  DORV_TRY(read_optional_text(j, "error_description", r.error_description));
  DORV_TRY(read_text(j, "access_token", r.access_token));
  DORV_TRY(read_optional_text(j, "refresh_token", r.refresh_token));
  DORV_TRY(read_optional_text(j, "id_token", r.id_token));
  DORV_TRY(read_optional_text(j, "token_type", r.token_type));
  DORV_TRY(read_optional_u64(j, "expires_in", r.expires_in));
  return r;
}

common::Result<DiscoveryDocument> read_discovery(std::string_view body) {
  const Json j = DORV_TRY(parse_unique_object(body));
  DiscoveryDocument d;
  DORV_TRY(read_text(j, "device_authorization_endpoint", d.device_authorization_endpoint));
  DORV_TRY(read_text(j, "token_endpoint", d.token_endpoint));
  return d;
}

}  // namespace dorv::device_flow
