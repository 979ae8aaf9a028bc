// Broker frames and the protobuf messages they carry, on outside bytes (a peer on the broker
// socket, a registry or cache file on disk). The first byte picks the decoder. Each must return;
// what decodes must re-encode to bytes that decode to the same message (a fixed point after one
// pass: unknown fields are dropped, known ones kept exactly).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "ravelproc/broker_messages.hpp"
#include "ravelproc/frame.hpp"

namespace broker = ravelproc::broker;
namespace frame = ravelproc::frame_v1;

using dorv::fuzz::broken;

namespace {

template <class T>
void message(std::string_view bytes) {
  auto first = T::decode(bytes);
  if (!first) return;
  const std::string once = first->encode();
  auto second = T::decode(once);
  if (!second) broken("an encoded message does not decode");
  if (second->encode() != once) broken("a message does not encode the same twice");
}

// A byte stream of frames as a reader sees it: each complete frame is consumed and decoded, an
// incomplete tail consumes nothing, and every decoded frame survives its own encoding.
void frames(std::string_view stream) {
  while (!stream.empty()) {
    auto d = frame::try_decode_frame(stream);
    if (!d) {
      if (d.error().message().empty()) broken("a frame error without a text");
      return;
    }
    if (!*d) return;  // incomplete: wait for more bytes
    const std::size_t used = (*d)->consumed;
    if (used < frame::kHeaderLen || used > stream.size()) broken("a frame consumed a wrong length");
    auto encoded = frame::encode_frame((*d)->frame);
    if (!encoded) broken("a decoded frame does not encode");
    auto again = frame::try_decode_frame(*encoded);
    if (!again || !*again || (*again)->consumed != encoded->size() ||
        !((*again)->frame == (*d)->frame))
      broken("an encoded frame does not decode to itself");
    stream.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      frames(bytes);
      break;
    case 1:
      message<broker::Frame>(bytes);
      break;
    case 2:
      message<broker::Hello>(bytes);
      break;
    case 3:
      message<broker::Negotiated>(bytes);
      break;
    case 4:
      message<broker::Refused>(bytes);
      break;
    case 5:
      message<broker::HelloReply>(bytes);
      break;
    case 6:
      message<broker::HandoffAck>(bytes);
      break;
    case 7:
      message<broker::Endpoint>(bytes);
      break;
    case 8:
      message<broker::DaemonProcess>(bytes);
      break;
    case 9:
      message<broker::HttpServerCapability>(bytes);
      break;
    case 10:
      message<broker::ServiceDefinition>(bytes);
      break;
    default:
      message<broker::CacheManifest>(bytes);
  }
  return 0;
}
