#include "daemon/dashboard_auth/capability_token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace dorv::daemon::dashboard_auth {

std::string encode_capability_token(const std::array<std::uint8_t, 16>& b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(22);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // 16 = 5 * 3 + 1: one byte left, two characters, no padding.
  std::uint32_t v = std::uint32_t{b[i]} << 16;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  return out;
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
