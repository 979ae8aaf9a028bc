#include "daemon/dashboard_auth/token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "daemon/daemon/wire/records.hpp"

namespace dorv::dashboard_auth {

std::string new_capability_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "[dorv] OS CSPRNG unavailable for dashboard capability\n");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string text = daemon::wire::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  std::string out;
  for (char c : text) {
    if (c == '=') break;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

}  // namespace dorv::dashboard_auth
