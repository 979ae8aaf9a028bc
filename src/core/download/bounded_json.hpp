#pragma once
// The one entry for JSON documents taken from a cache file or a download: refuses oversized input
// before decoding anything, insists on UTF-8, drops one leading byte-order mark, and parses
// exactly one value with only white space after it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

namespace dorv::download {

common::Result<nlohmann::ordered_json> parse_bounded_json(std::string_view bytes,
                                                          std::uint64_t limit);

}  // namespace dorv::download
