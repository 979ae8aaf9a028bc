#include "sessions/transcript.hpp"

#include <cstdint>
#include "common/utf8.hpp"

namespace dorv::transcript {
std::string clean_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    auto cp = common::utf8::decode(s, i);
    if (!cp) {
      out.push_back(s[i++]);  // a byte that is not UTF-8 stays as it is
    } else if (common::utf8::is_white_space(*cp)) {
      out.push_back(' ');
    } else if (*cp >= 32 && !(*cp >= 127 && *cp <= 159)) {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}
}  // namespace dorv::transcript
