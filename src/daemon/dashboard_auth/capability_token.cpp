#include "daemon/dashboard_auth/capability_token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/base64.hpp"

namespace dorv::daemon::dashboard_auth {

std::string encode_capability_token(const std::array<std::uint8_t, 16>& b) {
  return common::base64::url_unpadded(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

common::Result<std::string> new_capability_token() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return encode_capability_token(bytes);
}

}  // namespace dorv::daemon::dashboard_auth
