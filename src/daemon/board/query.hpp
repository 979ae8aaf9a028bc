#pragma once
// Parameters of a request URL's query string and path segments, read without ever failing: a
// missing parameter is absent and a malformed escape passes through.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::daemon::board {

// The raw value of the first parameter named exactly `name`; "" for a bare name; none without
// it or without a "?".
std::optional<std::string_view> query_param(std::string_view url, std::string_view name);
// "1", "yes" or "true" in any ASCII case.
bool query_flag(std::string_view url, std::string_view name);
// Percent-decoding ("+" as a space when asked), invalid UTF-8 replaced by U+FFFD.
std::string percent_decode(std::string_view text, bool plus_as_space);
// An optional "+" then decimal digits, without overflow; anything else (the empty text too) is
// none.
std::optional<std::uint64_t> parse_query_u64(std::string_view raw);

}  // namespace dorv::daemon::board
