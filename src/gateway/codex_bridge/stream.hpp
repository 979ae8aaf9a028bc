#pragma once
// Streamed answers: server-sent events under the fixed head, one chunk per event, and an upstream
// body relayed chunk by chunk. A relay cut by an upstream failure is never closed with the last
// chunk, so the client sees a cut answer, not a complete one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/http_server/server.hpp"

namespace dorv::codex_bridge {

class SseSink {
 public:
  explicit SseSink(http_server::RawWriter& writer) : writer_(writer) {}
  // The head on the first call, then `data` as one chunk; an empty slice ends the body.
  bool send(std::string_view data);
  bool head_sent() const { return head_sent_; }

 private:
  http_server::RawWriter& writer_;
  bool head_sent_ = false;
};

// Bytes placed in the buffer (0 at the end of the body), or the read's failure.
using BodyReader = std::function<common::Result<std::size_t>(std::span<char>)>;
// Sees each chunk before it is written (usage accounting); never fails the relay.
using ChunkObserver = std::function<void(std::string_view)>;

struct RelayOutcome {
  std::uint64_t bytes = 0;
  std::optional<std::string> read_error;  // the upstream body failed part-way
  bool write_failed = false;
};

// Relays 8 KiB at a time until the body ends, a read fails, a write fails or shutdown is asked
// for. It does not write the last chunk.
RelayOutcome relay_chunked_body(http_server::RawWriter& writer, const BodyReader& read,
                                const std::atomic<bool>& shutdown, const ChunkObserver& observe);

// Ends a relayed body: the last chunk only when the body was relayed whole.
bool finish_relay(http_server::RawWriter& writer, const RelayOutcome& outcome);

}  // namespace dorv::codex_bridge
