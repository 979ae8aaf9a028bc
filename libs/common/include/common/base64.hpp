#pragma once
// The one base64 encoder (RFC 4648): tokens, ids and PKCE values use the URL-safe alphabet without
// padding, wire frames and logs the standard one.
#include <string>
#include <string_view>

namespace common::base64 {

enum class Alphabet { standard, url };
enum class Padding { with, without };

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard,
                   Padding padding = Padding::with);

// URL-safe alphabet, no padding.
inline std::string url_unpadded(std::string_view bytes) {
  return encode(bytes, Alphabet::url, Padding::without);
}

}  // namespace common::base64
