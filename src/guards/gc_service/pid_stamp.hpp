#pragma once
// Per-session folders named "<pid>__<stamp>" carry the id of the process that made them; the GC
// sweep reads the name back to see whether that process still runs before it judges the age.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace dorv::daemon::gc_service {

// (process id, stamp), or none when the name is not of that form.
std::optional<std::pair<std::uint32_t, std::uint64_t>> parse_pid_stamp_name(std::string_view name);

}  // namespace dorv::daemon::gc_service
