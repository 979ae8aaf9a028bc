#include "runner/session/newline.hpp"

namespace dorv::session {

std::string translate_lf_to_crlf(std::uint8_t& state, std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + chunk.size() / 16);
  bool prev_cr = state == 1;
  for (const char c : chunk) {
    if (c == '\n' && !prev_cr) out.push_back('\r');
    out.push_back(c);
    prev_cr = c == '\r';
  }
  if (!chunk.empty()) state = prev_cr ? 1 : 0;
  return out;
}

}  // namespace dorv::session
