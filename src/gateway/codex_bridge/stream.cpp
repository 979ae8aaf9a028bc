#include "gateway/codex_bridge/stream.hpp"

#include <array>

#include "gateway/codex_bridge/wire.hpp"

namespace dorv::codex_bridge {

bool SseSink::send(std::string_view data) {
  if (!head_sent_) {
    if (!writer_.write(kSseHead)) return false;
    head_sent_ = true;
  }
  return writer_.write(chunk_bytes(data));
}

RelayOutcome relay_chunked_body(http_server::RawWriter& writer, const BodyReader& read,
                                const std::atomic<bool>& shutdown, const ChunkObserver& observe) {
  RelayOutcome out;
  std::array<char, 8192> buf{};
  while (!shutdown.load()) {
    auto n = read(std::span<char>(buf));
    if (!n) {
      out.read_error = n.error().message();
      break;
    }
    if (*n == 0) break;
    const std::string_view piece(buf.data(), *n);
    if (observe) observe(piece);
    if (!writer.write(chunk_bytes(piece))) {
      out.write_failed = true;
      break;
    }
    out.bytes += *n;
  }
  return out;
}

bool finish_relay(http_server::RawWriter& writer, const RelayOutcome& outcome) {
  if (outcome.read_error || outcome.write_failed) {
    writer.close();
    return false;
  }
  const bool ok = writer.write(chunk_bytes({}));
  writer.close();
  return ok;
}

}  // namespace dorv::codex_bridge
