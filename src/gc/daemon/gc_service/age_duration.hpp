#pragma once
// Age durations of the clean-up options ("30s", "5m", "2h", "1d"): a positive integer and one unit.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::daemon::gc_service {

// Seconds, or the error text.
common::Result<std::uint64_t> parse_age_duration(std::string_view text);

}  // namespace dorv::daemon::gc_service
