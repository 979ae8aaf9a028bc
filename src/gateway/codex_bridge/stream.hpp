#pragma once
// Streamed answers: server-sent events under the fixed head, one chunk per event, and an upstream
// body relayed chunk by chunk. A relay cut by an upstream failure is never closed with the last
// chunk, so the client sees a cut answer, not a complete one.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/http_server/server.hpp"
#include "gateway/codex_sse/line_buffer.hpp"

namespace dorv::codex_bridge {

// Where the bytes of an answer go: the client's connection, or memory when the answer is to be
// restored into another dialect before the client sees it. A capture refuses the write that would
// take it past its cap, as a closed connection would, and remembers that it did.
class AnswerWriter {
 public:
  explicit AnswerWriter(http_server::RawWriter& client) : client_(&client) {}
  AnswerWriter(std::string& capture, std::size_t cap) : capture_(&capture), cap_(cap) {}
  bool write(std::string_view bytes);
  void set_send_timeout(std::chrono::milliseconds timeout);
  bool overflowed() const { return overflowed_; }

 private:
  http_server::RawWriter* client_ = nullptr;
  std::string* capture_ = nullptr;
  std::size_t cap_ = 0;
  bool overflowed_ = false;
};

class SseSink {
 public:
  // With `send_timeout`, every send waits at most that long for the client to take more bytes.
  explicit SseSink(AnswerWriter& writer,
                   std::optional<std::chrono::milliseconds> send_timeout = std::nullopt)
      : writer_(writer), send_timeout_(send_timeout) {}
  // The head on the first call, then `data` as one chunk; an empty slice ends the body.
  bool send(std::string_view data);
  bool head_sent() const { return head_sent_; }

 private:
  AnswerWriter& writer_;
  std::optional<std::chrono::milliseconds> send_timeout_;
  bool head_sent_ = false;
};

// Event-stream bytes into the data of whole events (events without data are skipped), over the
// one event-stream line buffer.
class SseReader {
 public:
  template <class F>
  void feed(std::string_view bytes, F&& on_data) {
    for (const auto& e : buffer_.feed_bytes(bytes))
      if (!e.data.empty()) on_data(e.data);
  }
  // The end of the stream ends its last event, blank line or not.
  template <class F>
  void flush(F&& on_data) {
    for (const auto& e : buffer_.flush_pending())
      if (!e.data.empty()) on_data(e.data);
  }
  // An event grew past the buffer's cap: the stream is not usable.
  bool overflowed() const { return buffer_.overflowed(); }

 private:
  codex_sse::SseLineBuffer buffer_;
};

// A failed upstream read; a time-out means the upstream stalled.
struct RelayReadError {
  std::string text;
  bool timed_out = false;
  std::string message() const { return text; }
};
// Bytes placed in the buffer (0 at the end of the body), or the read's failure.
using BodyReader = std::function<common::Result<std::size_t, RelayReadError>(std::span<char>)>;
// Sees each chunk before it is written (usage accounting); never fails the relay.
using ChunkObserver = std::function<void(std::string_view)>;

struct RelayOutcome {
  std::uint64_t bytes = 0;
  std::optional<std::string> read_error;  // the upstream body failed part-way
  bool read_timed_out = false;
  bool write_failed = false;
};

// Relays 8 KiB at a time until the body ends, a read fails, a write fails or shutdown is asked
// for. It does not write the last chunk.
RelayOutcome relay_chunked_body(http_server::RawWriter& writer, const BodyReader& read,
                                const std::atomic<bool>& shutdown, const ChunkObserver& observe);

// Ends a relayed body: the last chunk only when the body was relayed whole.
bool finish_relay(http_server::RawWriter& writer, const RelayOutcome& outcome);

// Ends a relayed upstream answer. A cut one is reported on standard error ("stalled" for a
// time-out, else "failed"); an event stream then gets an "error" event and its end, while any
// other body is left without its last chunk, so the client never takes it for complete.
void finish_relayed_stream(http_server::RawWriter& writer, const RelayOutcome& outcome,
                           std::string_view content_type);
// The event an event stream cut by its upstream ends with.
std::string relay_error_event(bool stalled);

}  // namespace dorv::codex_bridge
