#include "route/openrouter_catalog/secret_redactor.hpp"

#include <sys/random.h>

#include <cerrno>

namespace dorv::openrouter_catalog {

common::Result<std::shared_ptr<SecretRedactor>, std::error_code> new_secret_redactor(
    std::vector<std::string> secrets) {
  auto r = std::make_shared<SecretRedactor>();
  std::size_t got = 0;
  while (got < r->key.size()) {
    const ssize_t n = ::getrandom(r->key.data() + got, r->key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    got += static_cast<std::size_t>(n);
  }
  r->secrets = std::move(secrets);
  return r;
}

}  // namespace dorv::openrouter_catalog
