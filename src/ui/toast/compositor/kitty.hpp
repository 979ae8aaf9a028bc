#pragma once
// The kitty graphics commands of toast images: transmit a PNG, place it, delete it. Every
// command is quiet (q=2): the terminal answers nothing and nothing waits for a reply.
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::toast::compositor {

// The PNG as base64 in chunks of 4096 characters; the first carries a=t,f=100,t=d,i=<id>.
std::string kitty_transmit_png(std::uint32_t image_id, std::string_view png);
// Placed at the cursor over cols x rows cells, above the text (z=1000000000), cursor kept.
std::string kitty_place_image(std::uint32_t image_id, std::uint32_t placement_id,
                              std::uint16_t cols, std::uint16_t rows);
// The image and its stored data.
std::string kitty_delete_image(std::uint32_t image_id);
// One placement; the image stays for later placements.
std::string kitty_delete_placement(std::uint32_t image_id, std::uint32_t placement_id);

}  // namespace dorv::toast::compositor
