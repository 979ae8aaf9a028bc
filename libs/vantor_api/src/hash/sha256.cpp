#include "vantor_api/sha256.hpp"

#include "common/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vantor_api::hash::sha256 {

common::Result<size_t, common::IoError> FdReader::read(std::span<char> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return std::unexpected(common::IoError::from_errno(errno));
  return size_t(n);
}

common::Result<Digest, common::IoError> hash_reader(Reader& reader, uint64_t limit) {
  common::sha256::Hasher hasher;
  std::vector<char> buf(65536);
  uint64_t remaining = limit;
  for (;;) {
    uint64_t want =
        remaining == UINT64_MAX ? buf.size() : std::min<uint64_t>(remaining + 1, buf.size());
    auto n = reader.read(std::span<char>(buf.data(), size_t(want)));
    if (!n) {
      if (n.error().kind == common::IoKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    if (*n > remaining)
      return std::unexpected(
          common::IoError::custom(common::IoKind::InvalidData, "SHA-256 input exceeds byte limit"));
    hasher.update(std::string_view(buf.data(), *n));
    remaining -= *n;
  }
  return hasher.finish();
}

std::string to_hex(const Digest& digest) {
  return common::sha256::to_hex(digest);
}

std::string hash_hex(std::string_view bytes) {
  return common::sha256::hex(bytes);
}

std::optional<std::string> hash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto d = common::sha256::digest_fd(fd);
  ::close(fd);
  if (!d) return std::nullopt;
  return common::sha256::to_hex(*d);
}

}  // namespace vantor_api::hash::sha256
