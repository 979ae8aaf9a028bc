#pragma once
// The one base64 codec (RFC 4648): tokens, ids and PKCE values use the URL-safe alphabet without
// padding, wire frames and logs the standard one. Each decoder caller says how strict it is about
// "=" padding and about the unused bits of the last symbol.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::base64 {

enum class Alphabet { standard, url };
enum class Padding { with, without };

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard,
                   Padding padding = Padding::with);

// URL-safe alphabet, no padding.
inline std::string url_unpadded(std::string_view bytes) {
  return encode(bytes, Alphabet::url, Padding::without);
}

// How a decoder takes "=": the text must be padded to a multiple of four, may end in one or two
// "=" that complete it, or has none ("=" is then an invalid symbol).
enum class PadRule { required, optional, refused };
// Whether the bits of the last symbol below the last whole byte must be zero (the one encoding of
// the bytes), or are ignored.
enum class Tail { canonical, loose };

struct Rules {
  Alphabet alphabet = Alphabet::standard;
  PadRule padding = PadRule::required;
  Tail tail = Tail::canonical;
};

struct DecodeError {
  enum class Kind {
    padding,      // "=" where it cannot complete the text, or an unpadded length when required
    length,       // a lone last symbol, which holds no whole byte
    symbol,       // a byte outside the alphabet
    last_symbol,  // a last symbol with bits set below its last whole byte (canonical only)
  };
  Kind kind;
  std::size_t offset = 0;  // of the offending byte (the text's length for padding and length)
  unsigned char byte = 0;
  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

Result<std::string, DecodeError> decode(std::string_view text, Rules rules = {});

// The number of bytes `text` decodes to, or the error decode would give, without decoding.
Result<std::size_t, DecodeError> decoded_size(std::string_view text, Rules rules = {});

}  // namespace common::base64
