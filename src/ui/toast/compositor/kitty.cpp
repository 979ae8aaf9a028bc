/*
 * Builds each terminal command as a string for the caller to write; an image is sent once under
 * its id, and later placements and deletions name that id.
 */
#include "ui/toast/compositor/kitty.hpp"

#include <fmt/format.h>

#include "common/base64.hpp"

namespace dorv::toast::compositor {
namespace {
constexpr std::size_t kChunk = 4096;
constexpr std::string_view kSt = "\x1b\\";
}  // namespace

std::string kitty_transmit_png(std::uint32_t image_id, std::string_view png) {
  const std::string b64 = common::base64::encode(png);
  std::string out;
  out.reserve(b64.size() + 64);
  std::size_t at = 0;
  do {
    // With 10000 base64 characters the chunks are 4096, 4096 and 1808, carrying m=1, 1 and 0. The
    // terminal joins them until m=0, so no other graphics command may come between them. An empty
    // PNG still makes one command, since the loop tests its condition last.
    const std::size_t n = std::min(kChunk, b64.size() - at);
    const int more = at + n < b64.size() ? 1 : 0;
    if (at == 0)
      out += fmt::format("\x1b_Ga=t,f=100,t=d,i={},q=2,m={};", image_id, more);
    else
      out += fmt::format("\x1b_Gq=2,m={};", more);
    out.append(b64, at, n);
    out += kSt;
    at += n;
  } while (at < b64.size());
  return out;
}

std::string kitty_place_image(std::uint32_t image_id, std::uint32_t placement_id,
                              std::uint16_t cols, std::uint16_t rows) {
  return fmt::format("\x1b_Ga=p,i={},p={},c={},r={},C=1,z=1000000000,q=2\x1b\\", image_id,
                     placement_id, cols, rows);
}

std::string kitty_delete_image(std::uint32_t image_id) {
  return fmt::format("\x1b_Ga=d,d=I,i={},q=2\x1b\\", image_id);
}

std::string kitty_delete_placement(std::uint32_t image_id, std::uint32_t placement_id) {
  return fmt::format("\x1b_Ga=d,d=i,i={},p={},q=2\x1b\\", image_id, placement_id);
}

}  // namespace dorv::toast::compositor
