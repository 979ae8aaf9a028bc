#include "daemon/http/dashboard_url.hpp"

#include <fmt/core.h>

namespace dorv::daemon::http {

std::string dashboard_url(std::uint16_t port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/?token={}", port, token);
}

}  // namespace dorv::daemon::http
