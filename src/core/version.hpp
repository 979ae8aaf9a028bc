#pragma once
// Dotted version texts with an optional pre-release part, and their comparison.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::version {

enum class Ordering : std::uint8_t { less, equal, greater, not_comparable };
Ordering compare_versions(std::string_view a, std::string_view b);

struct DaemonVersionConflict {
  std::string daemon_version;
  std::string own_version;
  std::uint32_t daemon_pid = 0;
  std::string message() const;
};

}  // namespace dorv::version
