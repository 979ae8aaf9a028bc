/*
 * Turns the shell's dropped-file block into plain Windows paths and turns paths into terminal
 * input. inject_dropfiles is the driver: it parses the block, normalises each path in place and
 * hands the whole list to the caller's callback. The functions in the injectors namespace are
 * separate formatters that take finished paths or text. No state is kept between calls, so the
 * results depend only on the arguments.
 */
#include "ui/dnd/drop.hpp"

#include "common/ascii.hpp"
#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "ui/paste_image/paste.hpp"

namespace dorv::dnd {
namespace {

// Both header reads, the list offset at 0 and the wide flag at 16 to 19, stay in bounds once a
// block has this many bytes.
constexpr std::size_t kHeader = 20;
constexpr char32_t kReplacement = 0xFFFD;

// The caller must have checked that at + 4 bytes exist. Going through unsigned char keeps a byte
// of 0x80 or more from sign-extending into the higher bits.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// UTF-16 units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step of i then
      // skips the low half already used.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    common::utf8::append(out, c);
  }
  return out;
}

std::vector<std::uint16_t> utf8_to_utf16(std::string_view text) {
  std::vector<std::uint16_t> out;
  // lossy runs first, so decode_all works on valid UTF-8 even when the text holds broken bytes.
  for (char32_t c : common::utf8::decode_all(common::utf8::lossy(text))) {
    if (c >= 0x10000) {
      c -= 0x10000;
      // The reverse of utf16_to_utf8: 0x1F600 less 0x10000 is 0xF600, which splits into 0x3D and
      // 0x200, giving D83D DE00.
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

std::string drive_path(char letter, std::string_view rest) {
  std::string out;
  out += common::ascii::to_upper(letter);
  out += ":\\";
  for (char c : rest) out += c == '/' ? '\\' : c;
  return out;
}

std::string single_backslashes(std::string_view s) {
  if (s.find("\\\\") == std::string_view::npos) return std::string(s);
  std::string out;
  std::size_t i = 0;
  // A leading pair marks a UNC path and is copied whole before the loop starts folding pairs.
  if (s.starts_with("\\\\")) {
    out = "\\\\";
    i = 2;
  }
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      i += 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::vector<std::string> parse_dropfiles_paths(std::string_view block) {
  std::vector<std::string> out;
  if (block.size() < kHeader) return out;
  const std::uint32_t files = le32(block, 0);
  // The offset comes from the block itself. Keeping it within the block also keeps the unsigned
  // size - at below from wrapping; an offset equal to the size gives an empty list.
  if (files < kHeader || files > block.size()) return out;
  const bool wide = le32(block, 16) != 0;
  std::size_t at = files;
  if (wide) {
    std::vector<std::uint16_t> name;
    // A single leftover byte cannot form a unit and is ignored.
    while (block.size() - at >= 2) {
      const auto unit = static_cast<std::uint16_t>(static_cast<unsigned char>(block[at]) |
                                                   static_cast<unsigned char>(block[at + 1]) << 8);
      at += 2;
      if (unit != 0) {
        name.push_back(unit);
        continue;
      }
      // A zero with no name before it ends the list. Names are stored only when their zero
      // arrives.
      if (name.empty()) break;
      out.push_back(utf16_to_utf8(name));
      name.clear();
    }
    return out;
  }
  std::string name;
  for (; at < block.size(); ++at) {
    if (block[at] != '\0') {
      name += block[at];
      continue;
    }
    if (name.empty()) break;
    out.push_back(common::utf8::lossy(name));
    name.clear();
  }
  return out;
}

std::string strip_call_operator(std::string_view text) {
  if (text.starts_with("& ")) return std::string(text.substr(2));
  if (text.starts_with("&")) {
    auto rest = text.substr(1);
    while (const std::size_t n = common::utf8::white_space_len(rest, 0)) rest.remove_prefix(n);
    // Without a blank, "&" may simply begin a file name, so it is dropped only before a quote:
    // "&a.txt" comes back unchanged.
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) return std::string(rest);
  }
  return std::string(text);
}

std::string strip_matching_quotes(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front())
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

std::string normalize_dropped_path(std::string_view text) {
  // The order matters: trimming puts the quotes at the very ends, and the call operator has to go
  // before the opening quote is the first character.
  std::string s = strip_matching_quotes(strip_call_operator(common::utf8::trim_white_space(text)));
  if (s.size() > 6 && s.starts_with("file://")) {
    std::string_view rest = std::string_view(s).substr(7);
    // Drops the host: "localhost/C:/a" becomes "/C:/a", which the drive check below turns into
    // "C:\a". With an empty host the slash is already first.
    if (const auto slash = rest.find('/'); slash != std::string_view::npos)
      rest.remove_prefix(slash);
    s = common::utf8::lossy(common::percent::decode(rest));
  }
  // v looks into the buffer of s. drive_path finishes its new string before s is assigned, so the
  // view is not read after that.
  const std::string_view v = s;
  if (v.size() >= 3 && v[0] == '/' && common::ascii::is_alpha(v[1]) && v[2] == '/')
    s = drive_path(v[1], v.substr(3));
  else if (v.size() >= 4 && v[0] == '/' && common::ascii::is_alpha(v[1]) && v[2] == ':' &&
           v[3] == '/')
    s = drive_path(v[1], v.substr(4));
  return single_backslashes(s);
}

bool inject_dropfiles(std::string_view block, const DropInjector& inject) {
  auto paths = parse_dropfiles_paths(block);
  if (paths.empty()) return false;
  for (auto& p : paths) p = normalize_dropped_path(p);
  // An empty callback is skipped, yet the result is still true because the block held paths.
  if (inject) inject(paths);
  return true;
}

namespace injectors {

std::string joined_paths_text(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) text += '\n';
    text += paths[i];
  }
  return text + " ";
}

std::string text_to_key_records(std::string_view text) {
  constexpr std::uint16_t kKeyEvent = 1, kReturn = 13;
  std::string out;
  for (const std::uint16_t unit : utf8_to_utf16(text)) {
    // Dropping "\r" makes a "\r\n" pair press Return once.
    if (unit == '\r') continue;
    const std::uint16_t vk = unit == '\n' ? kReturn : 0;
    const std::uint16_t ch = unit == '\n' ? 0 : unit;
    for (const std::uint32_t down : {1u, 0u}) {
      // The fields add up to 2+2+4+2+2+2+2+4 = 20 bytes, so one "a" yields 40 bytes for its press
      // and release.
      put16(out, kKeyEvent);
      put16(out, 0);  // padding
      put32(out, down);
      put16(out, 1);  // repeat count
      put16(out, vk);
      put16(out, 0);  // scan code
      put16(out, ch);
      put32(out, 0);  // control keys
    }
  }
  return out;
}

std::string bracketed_frames(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths)
    if (!p.empty()) out += paste_image::bracketed_paste_text(p);
  return out;
}

}  // namespace injectors
}  // namespace dorv::dnd
