#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::daemon::http {
// The address the `ui` command prints for the daemon dashboard.
std::string dashboard_url(std::uint16_t port, std::string_view token);
}  // namespace dorv::daemon::http
