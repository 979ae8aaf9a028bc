#pragma once
// A small protocol-buffer wire codec: varints, zigzag, fixed-width values and length-delimited
// fields, with a reader that skips unknown fields (groups included, nesting bounded). Messages
// are encoded and decoded by hand on top of it, so exact bytes and field order stay in our hands.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include "common/error.hpp"

namespace ravelproc::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Len = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5
};

inline constexpr int kMaxDepth = 100;

constexpr std::uint64_t zigzag_encode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
constexpr std::size_t tag_size(std::uint32_t field) {
  return varint_size(std::uint64_t(field) << 3);
}
// Size of a length-delimited field holding `len` bytes.
constexpr std::size_t len_field_size(std::uint32_t field, std::size_t len) {
  return tag_size(field) + varint_size(len) + len;
}

// Appends to a byte string. The `*_field` writers follow proto3: a default value (0, false,
// empty) is not written; the `put_*` writers always write.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void varint(std::uint64_t v);
  void tag(std::uint32_t field, WireType t) {
    varint((std::uint64_t(field) << 3) | std::uint8_t(t));
  }
  void fixed32(std::uint32_t v);
  void fixed64(std::uint64_t v);

  void put_varint(std::uint32_t field, std::uint64_t v) {
    tag(field, WireType::Varint);
    varint(v);
  }
  void put_bytes(std::uint32_t field, std::string_view v) {
    tag(field, WireType::Len);
    varint(v.size());
    out_.append(v);
  }
  void put_fixed32(std::uint32_t field, std::uint32_t v) {
    tag(field, WireType::Fixed32);
    fixed32(v);
  }
  void put_fixed64(std::uint32_t field, std::uint64_t v) {
    tag(field, WireType::Fixed64);
    fixed64(v);
  }

  void uint_field(std::uint32_t field, std::uint64_t v) {
    if (v) put_varint(field, v);
  }
  // int32/int64 and enums: negative values travel as ten-byte varints.
  void int_field(std::uint32_t field, std::int64_t v) {
    if (v) put_varint(field, static_cast<std::uint64_t>(v));
  }
  void sint_field(std::uint32_t field, std::int64_t v) {
    if (v) put_varint(field, zigzag_encode(v));
  }
  void bool_field(std::uint32_t field, bool v) {
    if (v) put_varint(field, 1);
  }
  void bytes_field(std::uint32_t field, std::string_view v) {
    if (!v.empty()) put_bytes(field, v);
  }
  void fixed32_field(std::uint32_t field, std::uint32_t v) {
    if (v) put_fixed32(field, v);
  }
  void fixed64_field(std::uint32_t field, std::uint64_t v) {
    if (v) put_fixed64(field, v);
  }
  // A nested message (already encoded); written even when empty (presence).
  void message_field(std::uint32_t field, std::string_view encoded) { put_bytes(field, encoded); }
  // Raw, already-encoded fields.
  void raw(std::string_view bytes) { out_.append(bytes); }

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

struct DecodeError {
  std::string text;  // names the message and field where decoding failed
  std::string message() const { return text; }
};

struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t value = 0;  // Varint, Fixed32, Fixed64
  std::string_view bytes;   // Len: the payload; every type: `raw` holds tag and value
  std::string_view raw;

  std::uint32_t as_u32() const { return static_cast<std::uint32_t>(value); }
  std::int32_t as_i32() const { return static_cast<std::int32_t>(value); }
  bool as_bool() const { return value != 0; }
};

// Walks the fields of one message; groups are skipped as a whole.
class Reader {
 public:
  explicit Reader(std::string_view data, std::string_view message = "message", int depth = 0)
      : data_(data), message_(message), depth_(depth) {}
  bool done() const { return pos_ >= data_.size(); }
  common::Result<Field, DecodeError> next();
  // An error naming this message and `field`.
  DecodeError error(std::string_view field, std::string_view what) const;
  // Checks that `f` has wire type `t`.
  common::Result<void, DecodeError> expect(const Field& f, WireType t,
                                           std::string_view field) const;
  int depth() const { return depth_; }
  // A reader of a nested message in `f`, one level deeper (refused past kMaxDepth).
  common::Result<Reader, DecodeError> nested(const Field& f, std::string_view message) const;

 private:
  common::Result<std::uint64_t, DecodeError> read_varint();
  common::Result<void, DecodeError> skip_group(std::uint32_t number, int depth);
  std::string_view data_;
  std::size_t pos_ = 0;
  std::string_view message_;
  int depth_;
};

// Decodes a varint at the start of `data`; `*used` gets its length (0 on failure).
common::Result<std::uint64_t, DecodeError> decode_varint(std::string_view data, std::size_t* used);

}  // namespace ravelproc::wire
