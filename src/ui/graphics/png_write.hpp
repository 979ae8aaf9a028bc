#pragma once
// An 8-bit RGBA PNG in memory, with stored (uncompressed) deflate blocks: no library to load, and
// the bytes depend only on the pixels.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::graphics {

// Errors for an empty image or `rgba` shorter than width x height x 4 bytes (extra bytes are
// ignored).
common::Result<std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                            std::string_view rgba);

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace dorv::graphics
