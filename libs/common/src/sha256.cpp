#include "common/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace common::sha256 {

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();  // only when OpenSSL cannot allocate its context
}

Hasher::~Hasher() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Hasher::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Digest Hasher::finish() {
  Digest d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

Digest digest(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string hex(std::string_view bytes) {
  return to_hex(digest(bytes));
}

Result<Digest, IoError> digest_fd(int fd, std::uint64_t limit) {
  Hasher h;
  std::vector<char> buf(1 << 16);
  std::uint64_t remaining = limit;
  for (;;) {
    // One byte past the cap is enough to know the input is too long.
    std::size_t want = remaining == UINT64_MAX
                           ? buf.size()
                           : std::size_t(std::min<std::uint64_t>(remaining + 1, buf.size()));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) break;
    if (std::uint64_t(n) > remaining)
      return std::unexpected(IoError::from_errno(EINVAL, "SHA-256 input exceeds byte limit"));
    h.update(std::string_view(buf.data(), std::size_t(n)));
    if (remaining != UINT64_MAX) remaining -= std::uint64_t(n);
  }
  return h.finish();
}

}  // namespace common::sha256
