#include "vantor_api/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vantor_api::hash::sha256 {

IoResult<size_t> FdReader::read(std::span<char> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  return size_t(n);
}

IoResult<Digest> hash_reader(Reader& reader, uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return io_fail(IoErrorKind::Other, "SHA-256 is unavailable");
  std::vector<char> buf(65536);
  uint64_t remaining = limit;
  for (;;) {
    uint64_t want =
        remaining == UINT64_MAX ? buf.size() : std::min<uint64_t>(remaining + 1, buf.size());
    auto n = reader.read(std::span<char>(buf.data(), size_t(want)));
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    if (*n > remaining)
      return io_fail(IoErrorKind::InvalidData, "SHA-256 input exceeds byte limit");
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    remaining -= *n;
  }
  Digest d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
  return d;
}

std::string to_hex(const Digest& digest) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string hash_hex(std::string_view bytes) {
  struct ViewReader : Reader {
    std::string_view rest;
    IoResult<size_t> read(std::span<char> buf) override {
      size_t n = std::min(buf.size(), rest.size());
      std::memcpy(buf.data(), rest.data(), n);
      rest.remove_prefix(n);
      return n;
    }
  } r;
  r.rest = bytes;
  auto d = hash_reader(r, UINT64_MAX);
  return d ? to_hex(*d) : std::string();
}

std::optional<std::string> hash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FdReader r(fd);
  auto d = hash_reader(r, UINT64_MAX);
  ::close(fd);
  if (!d) return std::nullopt;
  return to_hex(*d);
}

}  // namespace vantor_api::hash::sha256
