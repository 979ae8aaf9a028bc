/*
 * Converts between bytes and base64 text in the standard or URL alphabet. Decoding and measuring
 * share one pass, which checks padding, length, symbols and leftover bits in that order and
 * reports the first problem with its offset; measuring runs the same checks without storing bytes.
 * Encoding is a separate path that packs three bytes into four symbols and treats the remainder
 * apart.
 */
#include "common/base64.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace common::base64 {

namespace {

int symbol_value(unsigned char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (alphabet == Alphabet::url ? '-' : '+')) return 62;
  if (c == (alphabet == Alphabet::url ? '_' : '/')) return 63;
  return -1;
}

// Checks `text` and, when `out` is given, appends its bytes; gives the number of bytes.
Result<std::size_t, DecodeError> walk(std::string_view text, Rules rules, std::string* out) {
  using Kind = DecodeError::Kind;
  const std::size_t n = text.size();
  std::size_t pad = 0;
  // At most two '=' are stripped. When padding is refused none are, so a '=' reaches
  // symbol_value() and is reported as a bad symbol.
  if (rules.padding != PadRule::refused)
    while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
  // Padding that is present must complete a group of four even where it is optional: "QQ=" fails
  // here, while "QQ" passes unless padding is required.
  if ((rules.padding == PadRule::required || pad > 0) && n % 4 != 0)
    return std::unexpected(DecodeError{Kind::padding, n});
  const std::size_t data = n - pad;
  // One symbol left over carries only 6 bits, too few for a byte.
  if (data % 4 == 1) return std::unexpected(DecodeError{Kind::length, n});
  if (out) out->reserve(out->size() + data * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = symbol_value(c, rules.alphabet);
    if (v < 0) return std::unexpected(DecodeError{Kind::symbol, i, c});
    // At most 6 bits are pending before a symbol adds 6 more, so the 16 bits kept lose nothing
    // still needed. For "QQ==", two symbols of value 16 give 1040; 1040 >> 4 is 65, 'A', with 4
    // bits left over.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out) out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero in canonical form: "QR==" would also give 'A', but its last symbol
  // leaves a 1 and is refused at offset 1.
  if (rules.tail == Tail::canonical && bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(
        DecodeError{Kind::last_symbol, data - 1, static_cast<unsigned char>(text[data - 1])});
  return data * 3 / 4;
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::padding:
      return "Invalid padding";
    case Kind::length:
      return "Invalid input length";
    case Kind::symbol:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::last_symbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
  }
  return "Invalid base64";
}

Result<std::string, DecodeError> decode(std::string_view text, Rules rules) {
  std::string out;
  // Bytes appended before an error are dropped with `out`; the caller gets only the error.
  if (auto r = walk(text, rules, &out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::size_t, DecodeError> decoded_size(std::string_view text, Rules rules) {
  return walk(text, rules, nullptr);
}

std::string encode(std::string_view in, Alphabet alphabet, Padding padding) {
  static constexpr char kStandard[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* k = alphabet == Alphabet::url ? kUrl : kStandard;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                            (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (const std::size_t rest = in.size() - i; rest != 0) {
    // The missing bytes count as zero, so the unused low bits of the last symbol are zero, as the
    // canonical check expects.
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    if (rest == 2) out += k[(v >> 6) & 63];
    if (padding == Padding::with) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

}  // namespace common::base64
