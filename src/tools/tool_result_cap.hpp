#pragma once
// The cap on a tool result handed back to an agent: a longer text is kept whole in a file and a
// short replacement that names the file goes back instead.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::tool_result_cap {

inline constexpr std::uint64_t kDefaultMaxBytes = 4096;

// DORV_TOOL_RESULT_MAX_BYTES: a decimal number (optional "+", no overflow); unset, empty or
// anything else gives 4096; 0 switches the cap off.
std::uint64_t max_bytes();
std::uint64_t parse_max_bytes(std::string_view text);

// The text itself when the cap is 0 or the text fits; otherwise the whole text goes to
// `<dir>/dorv-tool-result-<pid>-<n>.txt` (0600) and the replacement names it. `dir` is the temp
// folder unless given.
common::Result<std::string> spill(std::string_view text, std::uint64_t cap);
common::Result<std::string> spill_into(std::string_view text, std::uint64_t cap,
                                       const std::filesystem::path& dir);

}  // namespace dorv::tool_result_cap
