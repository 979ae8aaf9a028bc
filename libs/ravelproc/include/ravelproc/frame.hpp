#pragma once
// Broker frames, version 1: one framing byte (1), a 32-bit little-endian body length, and a
// protocol-buffer `Frame` body of at most 16 MiB.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "common/error.hpp"

#include "ravelproc/broker_messages.hpp"
#include "ravelproc/stream.hpp"

namespace ravelproc::frame_v1 {

inline constexpr std::uint8_t FRAMING_VERSION = 1;
inline constexpr std::uint64_t MAX_FRAME_BODY = 16777216;
inline constexpr std::size_t kHeaderLen = 5;

struct FrameError {
  enum class Kind { UnsupportedFramingVersion, FrameTooLarge, UnexpectedEof, Io, Decode } kind;
  std::uint8_t got = 0, expected = 1;
  std::uint64_t body_length = 0, cap = 0;
  const char* context = "";
  common::IoError io{};
  wire::DecodeError decode{};

  std::string message() const;
  std::string debug() const;
};

common::Result<std::string, FrameError> encode_frame(const broker::Frame& frame);

struct Decoded {
  broker::Frame frame;
  std::size_t consumed = 0;
};
// nullopt: incomplete, nothing consumed.
common::Result<std::optional<Decoded>, FrameError> try_decode_frame(std::string_view buf);

// Writes one frame around an already encoded body; returns 5 + body length.
common::Result<std::size_t, FrameError> write_frame(ByteWriter& w, std::string_view body);
// Reads one frame's body (not decoded), refusing bodies longer than `max`.
common::Result<std::string, FrameError> read_frame(ByteReader& r,
                                                   std::uint64_t max = MAX_FRAME_BODY);

}  // namespace ravelproc::frame_v1
