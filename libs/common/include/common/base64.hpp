#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding).
#include <string>
#include <string_view>

namespace common::base64 {

std::string encode(std::string_view bytes);

}  // namespace common::base64
