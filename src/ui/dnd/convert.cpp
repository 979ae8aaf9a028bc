#include "ui/dnd/convert.hpp"

#include "common/percent.hpp"
#include "common/utf8.hpp"

namespace dorv::dnd {
namespace {

std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

std::string convert_dropped_paths(std::string_view text) {
  std::string_view s = common::utf8::trim_white_space(text);
  if (s.starts_with("file://")) {
    const std::string_view pasted = s;
    s.remove_prefix(7);
    if (s.starts_with("localhost/")) s.remove_prefix(9);
    const std::string out = common::percent::decode(s);
    // A decoded URL that is not text, or that hides a NUL, is kept as the user pasted it.
    if (!common::utf8::valid(out) || out.find('\0') != std::string::npos)
      return std::string(pasted);
    return out;
  }
  s = unquote(s);
  if (s.size() >= 2 && s[0] == '&') {
    std::size_t i = 1;
    while (const std::size_t n = common::utf8::white_space_len(s, i)) i += n;
    if (i > 1) s = unquote(s.substr(i));
  }
  return std::string(unquote(s));
}

}  // namespace dorv::dnd
