/*
 * Packs and unpacks message frames made of one version byte, a four-byte little-endian body length
 * and the body. There are two routes with the same layout. encode_frame and try_decode_frame work
 * on bytes in memory and translate to and from broker::Frame, while write_frame and read_frame
 * move an opaque body over a byte stream. Each route checks the version and the length limit
 * before it touches a body, and failures come back as a FrameError whose kind says which of its
 * other fields are meaningful.
 */
#include "ravelproc/frame.hpp"
#include "common/error.hpp"

namespace ravelproc::frame_v1 {

namespace {

FrameError too_large(std::uint64_t len, std::uint64_t cap) {
  FrameError e{FrameError::Kind::FrameTooLarge};
  e.body_length = len;
  e.cap = cap;
  return e;
}

FrameError bad_version(std::uint8_t got) {
  FrameError e{FrameError::Kind::UnsupportedFramingVersion};
  e.got = got;
  return e;
}

// Emits the length lowest byte first, whatever the host's byte order. A length of 300 (0x12C)
// follows the version byte as 2C 01 00 00. Callers check the size limit before narrowing the
// length to 32 bits.
void put_header(std::string& out, std::uint32_t len) {
  out.push_back(char(FRAMING_VERSION));
  for (int i = 0; i < 4; ++i) out.push_back(char((len >> (8 * i)) & 0xFF));
}

// Each byte passes through uint8_t first because char may be signed: 0x80 would otherwise widen to
// 0xFFFFFF80 and overwrite the higher bytes of the result.
std::uint32_t le32(const char* p) {
  return std::uint32_t(std::uint8_t(p[0])) | std::uint32_t(std::uint8_t(p[1])) << 8 |
         std::uint32_t(std::uint8_t(p[2])) << 16 | std::uint32_t(std::uint8_t(p[3])) << 24;
}

// Reads exactly n bytes; end of stream (or an UnexpectedEof error) becomes UnexpectedEof.
common::Result<void, FrameError> read_exact(ByteReader& r, char* buf, std::size_t n,
                                            const char* context) {
  // A request for zero bytes succeeds without touching the reader, which is how a frame with an
  // empty body completes.
  std::size_t done = 0;
  while (done < n) {
    auto got = r.read(buf + done, n - done);
    if (!got) {
      // An interrupted read is retried from the same offset, so bytes already received are kept.
      if (got.error().code == EINTR || got.error().kind == common::IoKind::Interrupted) continue;
      if (got.error().kind == common::IoKind::UnexpectedEof) break;
      FrameError e{FrameError::Kind::Io};
      e.io = got.error();
      return std::unexpected(e);
    }
    if (*got == 0) break;
    done += *got;
  }
  if (done < n) {
    FrameError e{FrameError::Kind::UnexpectedEof};
    e.context = context;
    return std::unexpected(e);
  }
  return {};
}

}  // namespace

// Text for people. Only the fields that belong to the current kind are read, since the helpers
// that build an error leave the rest at their defaults.
std::string FrameError::message() const {
  switch (kind) {
    case Kind::UnsupportedFramingVersion:
      return "unsupported framing version: got " + std::to_string(got) + ", expected " +
             std::to_string(expected);
    case Kind::FrameTooLarge:
      return "frame body too large: " + std::to_string(body_length) + " bytes exceeds cap " +
             std::to_string(cap);
    case Kind::UnexpectedEof:
      return std::string("unexpected EOF while reading frame (") + context + ")";
    case Kind::Io:
      return "I/O error: " + io.message();
    case Kind::Decode:
      return "failed to decode Frame body: " + decode.text;
  }
  return {};
}

// The structured form of the same error, with variant and field names spelled out.
std::string FrameError::debug() const {
  switch (kind) {
    case Kind::UnsupportedFramingVersion:
      return "UnsupportedFramingVersion { got: " + std::to_string(got) +
             ", expected: " + std::to_string(expected) + " }";
    case Kind::FrameTooLarge:
      return "FrameTooLarge { body_length: " + std::to_string(body_length) +
             ", cap: " + std::to_string(cap) + " }";
    case Kind::UnexpectedEof:
      return std::string("UnexpectedEof { context: \"") + context + "\" }";
    case Kind::Io:
      return "Io(" + io.message() + ")";
    case Kind::Decode:
      return "Decode(" + decode.text + ")";
  }
  return {};
}

// The size is checked before anything is built, so the cast to 32 bits cannot cut the length
// short.
common::Result<std::string, FrameError> encode_frame(const broker::Frame& frame) {
  std::size_t len = frame.encoded_len();
  if (len > MAX_FRAME_BODY) return std::unexpected(too_large(len, MAX_FRAME_BODY));
  std::string out;
  out.reserve(kHeaderLen + len);
  put_header(out, std::uint32_t(len));
  frame.encode_to(out);
  return out;
}

// An empty optional means "not enough bytes yet": the caller keeps its buffer, appends more and
// calls again. An error means that more bytes will not help. The version is judged from the first
// byte alone, so a wrong one is reported without waiting for a full header.
common::Result<std::optional<Decoded>, FrameError> try_decode_frame(std::string_view buf) {
  if (buf.empty()) return std::optional<Decoded>{};
  if (std::uint8_t(buf[0]) != FRAMING_VERSION)
    return std::unexpected(bad_version(std::uint8_t(buf[0])));
  if (buf.size() < kHeaderLen) return std::optional<Decoded>{};
  std::uint32_t len = le32(buf.data() + 1);
  // Rejected before the completeness check, otherwise the caller would go on buffering for a body
  // that can never be accepted.
  if (len > MAX_FRAME_BODY) return std::unexpected(too_large(len, MAX_FRAME_BODY));
  if (buf.size() < kHeaderLen + len) return std::optional<Decoded>{};
  auto f = broker::Frame::decode(buf.substr(kHeaderLen, len));
  if (!f) {
    FrameError e{FrameError::Kind::Decode};
    e.decode = f.error();
    return std::unexpected(e);
  }
  // The second value is how many bytes the caller must drop before decoding again: a 10-byte body
  // after the 5-byte header gives 15. Bytes beyond that belong to the next frame.
  return std::optional<Decoded>(Decoded{std::move(*f), kHeaderLen + len});
}

// Header and body go out as two writes, which avoids copying the body. If the second write fails
// the header has already been sent, so the peer is left in the middle of a frame. The result
// counts header and body together.
common::Result<std::size_t, FrameError> write_frame(ByteWriter& w, std::string_view body) {
  if (body.size() > MAX_FRAME_BODY) return std::unexpected(too_large(body.size(), MAX_FRAME_BODY));
  std::string header;
  put_header(header, std::uint32_t(body.size()));
  for (auto part : {std::string_view(header), body}) {
    if (auto r = write_all(w, part.data(), part.size()); !r) {
      FrameError e{FrameError::Kind::Io};
      e.io = r.error();
      return std::unexpected(e);
    }
  }
  return kHeaderLen + body.size();
}

// Returns the raw body without decoding it, and applies the caller's limit rather than
// MAX_FRAME_BODY. A stream that ends cleanly between frames still gives UnexpectedEof, with
// "framing byte" as its context. After an error the stream may stand in the middle of a frame.
common::Result<std::string, FrameError> read_frame(ByteReader& r, std::uint64_t max) {
  char v;
  if (auto e = read_exact(r, &v, 1, "framing byte"); !e) return std::unexpected(e.error());
  if (std::uint8_t(v) != FRAMING_VERSION) return std::unexpected(bad_version(std::uint8_t(v)));
  char len_bytes[4];
  if (auto e = read_exact(r, len_bytes, 4, "body length header"); !e)
    return std::unexpected(e.error());
  std::uint32_t len = le32(len_bytes);
  // The length comes from the peer, so it is checked before the body is allocated.
  if (len > max) return std::unexpected(too_large(len, max));
  std::string body(len, '\0');
  if (auto e = read_exact(r, body.data(), len, "frame body"); !e) return std::unexpected(e.error());
  return body;
}

}  // namespace ravelproc::frame_v1
