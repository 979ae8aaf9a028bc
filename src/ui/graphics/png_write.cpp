/*
 * Builds a PNG file in memory without compressing it. encode_png_rgba lays out the filtered rows,
 * wraps them in a zlib stream of stored blocks with its checksum, and passes that stream to chunk,
 * which adds the length and CRC to each PNG chunk. The CRC table is computed at compile time, so
 * nothing has to be set up first.
 */
#include "ui/graphics/png_write.hpp"

#include <array>

namespace dorv::graphics {
namespace {

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    // One bit per round, lowest bit first, which is why crc32 shifts right and indexes with the
    // low byte.
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}();

void put_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The CRC covers the type and the data but not the length, so those two are joined before it is
// taken.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_be32(out, crc32(body));
}

}  // namespace

// Inverting on entry and on exit lets a result be passed back in: crc32(b, crc32(a)) equals the
// CRC of a followed by b.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  crc = ~crc;
  for (unsigned char b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

common::Result<std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                            std::string_view rgba) {
  if (width == 0 || height == 0) return std::unexpected(common::Error{"the image is empty"});
  const std::uint64_t row = std::uint64_t{width} * 4;
  if (row * height > rgba.size())
    return std::unexpected(common::Error{"the pixels are fewer than the image's size"});
  // Filter byte 0 before each row.
  const std::uint64_t raw_size = (row + 1) * height;
  if (raw_size > (std::uint64_t{1} << 32))
    return std::unexpected(common::Error{"the image is too large"});
  std::string raw;
  raw.reserve(static_cast<std::size_t>(raw_size));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(rgba.substr(static_cast<std::size_t>(row * y), static_cast<std::size_t>(row)));
  }
  // zlib stream: header, stored blocks of at most 65535 bytes, Adler-32.
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    // Reducing at every byte keeps both sums far below 32-bit overflow.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  std::size_t at = 0;
  do {
    // A stored block has a 16-bit length: 100,000 raw bytes become blocks of 65,535 and 34,465,
    // and only the second carries the final flag.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    // The format wants the length repeated with its bits inverted, as a check for the reader.
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  put_be32(z, (b << 16) | a);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace dorv::graphics
