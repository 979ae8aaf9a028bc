#include "ravelproc/wire.hpp"
#include "common/error.hpp"

namespace ravelproc::wire {

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::fixed32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Writer::fixed64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

common::Result<std::uint64_t, DecodeError> decode_varint(std::string_view data, std::size_t* used) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < data.size() && i < 10; ++i) {
    auto b = static_cast<std::uint8_t>(data[i]);
    if (i == 9 && b > 1) break;
    v |= std::uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      *used = i + 1;
      return v;
    }
  }
  *used = 0;
  return std::unexpected(DecodeError{data.size() < 10 ? "buffer underflow" : "invalid varint"});
}

DecodeError Reader::error(std::string_view field, std::string_view what) const {
  std::string t(message_);
  if (!field.empty()) {
    t += '.';
    t += field;
  }
  t += ": ";
  t += what;
  return DecodeError{std::move(t)};
}

common::Result<void, DecodeError> Reader::expect(const Field& f, WireType t,
                                                 std::string_view field) const {
  if (f.type != t) return std::unexpected(error(field, "invalid wire type"));
  return {};
}

common::Result<Reader, DecodeError> Reader::nested(const Field& f, std::string_view message) const {
  if (f.type != WireType::Len) return std::unexpected(error(message, "invalid wire type"));
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(error(message, "recursion limit reached"));
  return Reader(f.bytes, message, depth_ + 1);
}

common::Result<std::uint64_t, DecodeError> Reader::read_varint() {
  std::size_t used = 0;
  auto v = decode_varint(data_.substr(pos_), &used);
  if (!v) return std::unexpected(error({}, v.error().text));
  pos_ += used;
  return *v;
}

common::Result<void, DecodeError> Reader::skip_group(std::uint32_t number, int depth) {
  if (depth >= kMaxDepth) return std::unexpected(error({}, "recursion limit reached"));
  while (!done()) {
    auto key = read_varint();
    if (!key) return std::unexpected(key.error());
    auto type = static_cast<std::uint8_t>(*key & 7);
    auto num = static_cast<std::uint32_t>(*key >> 3);
    switch (type) {
      case 0:
        if (auto v = read_varint(); !v) return std::unexpected(v.error());
        break;
      case 1:
        if (data_.size() - pos_ < 8) return std::unexpected(error({}, "buffer underflow"));
        pos_ += 8;
        break;
      case 5:
        if (data_.size() - pos_ < 4) return std::unexpected(error({}, "buffer underflow"));
        pos_ += 4;
        break;
      case 2: {
        auto len = read_varint();
        if (!len) return std::unexpected(len.error());
        if (*len > data_.size() - pos_) return std::unexpected(error({}, "buffer underflow"));
        pos_ += *len;
        break;
      }
      case 3:
        if (auto g = skip_group(num, depth + 1); !g) return g;
        break;
      case 4:
        if (num != number) return std::unexpected(error({}, "unexpected end group tag"));
        return {};
      default:
        return std::unexpected(error({}, "invalid wire type value"));
    }
  }
  return std::unexpected(error({}, "unexpected end of group"));
}

common::Result<Field, DecodeError> Reader::next() {
  std::size_t start = pos_;
  auto key = read_varint();
  if (!key) return std::unexpected(key.error());
  Field f;
  auto type = static_cast<std::uint8_t>(*key & 7);
  std::uint64_t num = *key >> 3;
  if (num == 0 || num > 0x1FFFFFFF) return std::unexpected(error({}, "invalid field number"));
  f.number = static_cast<std::uint32_t>(num);
  switch (type) {
    case 0: {
      auto v = read_varint();
      if (!v) return std::unexpected(v.error());
      f.value = *v;
      break;
    }
    case 1:
    case 5: {
      std::size_t w = type == 1 ? 8 : 4;
      if (data_.size() - pos_ < w) return std::unexpected(error({}, "buffer underflow"));
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < w; ++i)
        v |= std::uint64_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
      f.value = v;
      pos_ += w;
      break;
    }
    case 2: {
      auto len = read_varint();
      if (!len) return std::unexpected(len.error());
      if (*len > data_.size() - pos_) return std::unexpected(error({}, "buffer underflow"));
      f.bytes = data_.substr(pos_, *len);
      pos_ += *len;
      break;
    }
    case 3: {
      if (auto g = skip_group(f.number, depth_ + 1); !g) return std::unexpected(g.error());
      break;
    }
    case 4:
      return std::unexpected(error({}, "unexpected end group tag"));
    default:
      return std::unexpected(error({}, "invalid wire type value"));
  }
  f.type = static_cast<WireType>(type);
  f.raw = data_.substr(start, pos_ - start);
  return f;
}

}  // namespace ravelproc::wire
