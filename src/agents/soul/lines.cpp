#include "agents/soul/lines.hpp"

#include "common/utf8.hpp"

namespace dorv::soul {

namespace {

// The code point at `i` and its length; a malformed byte counts as itself.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto n = common::utf8::sequence_length(s, i);
  auto c = static_cast<unsigned char>(s[i]);
  if (n <= 1) return {c, 1};
  char32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool separator(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = decode(text, i);
    if (separator(cp)) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string display_path(std::string_view path) {
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (path.starts_with("\\\\?\\")) return std::string(path.substr(4));
  return std::string(path);
}

void notice_layer_lines(const std::vector<LayerLine>& layers, bool color,
                        std::vector<std::string>& out) {
  for (const auto& l : layers) {
    auto name = one_line(l.name);
    auto path = one_line(display_path(l.soul_path));
    std::string tag;
    if (l.org) tag = "[org:" + *l.org + (l.auto_discovered ? ", auto]" : "]");
    if (!color) {
      out.push_back(name + (tag.empty() ? "" : " " + tag) + " -> " + path);
    } else {
      out.push_back("\x1b[1m" + name + "\x1b[0m" +
                    (tag.empty() ? "" : " \x1b[35m" + tag + "\x1b[0m") + " -> " + path);
    }
  }
}

void prompt_layer_lines(const std::vector<LayerLine>& layers, std::vector<std::string>& out) {
  for (const auto& l : layers) {
    auto path = one_line(display_path(l.soul_path));
    out.push_back(l.org ? "[org:" + *l.org + "] " + path : path);
  }
}

}  // namespace dorv::soul
