#pragma once
// Shared rules of long downloads (release assets, bundles, models): the stall limit a transfer
// may go without a byte before it is abandoned.
#include <chrono>
#include <optional>
#include <string_view>

namespace dorv::download_stall {

// DORV_INSTALL_STALL_SECS: decimal digits, optionally after "+", white space around ignored;
// 120 when unset or not a number.
std::chrono::seconds install_stall_secs();
std::chrono::seconds parse_stall_secs(std::optional<std::string_view> value);

}  // namespace dorv::download_stall
