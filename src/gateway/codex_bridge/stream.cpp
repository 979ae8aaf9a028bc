/*
 * Sends answers to a client as chunks, either event by event through SseSink or by copying an
 * upstream body. relay_chunked_body() only copies and records how the copy ended; it neither ends
 * the chunked body nor closes the writer. One of the two finishers has to follow with its
 * RelayOutcome and do both.
 */
#include "gateway/codex_bridge/stream.hpp"

#include <array>

#include <fmt/format.h>

#include "gateway/codex_bridge/wire.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "strict_json/writer.hpp"

namespace dorv::codex_bridge {

bool AnswerWriter::write(std::string_view bytes) {
  if (client_) return client_->write(bytes);
  // Compared by subtraction, as a sum could wrap; this needs a capture no larger than cap_. With a
  // cap of 10 and 7 bytes held, 3 more fit but 4 do not, and after that even 1 byte is refused, so
  // the capture has no gap in its middle.
  if (overflowed_ || bytes.size() > cap_ - capture_->size()) {
    overflowed_ = true;
    return false;
  }
  capture_->append(bytes);
  return true;
}

void AnswerWriter::set_send_timeout(std::chrono::milliseconds timeout) {
  if (client_) client_->set_send_timeout(timeout);
}

bool SseSink::send(std::string_view data) {
  if (send_timeout_) writer_.set_send_timeout(*send_timeout_);
  if (!head_sent_) {
    // The head and the first event in one write: one segment, so a client waiting for its first
    // event is not woken for the head alone.
    std::string first(kSseHead);
    // head_sent_ is set only after the write succeeds.
    first += chunk_bytes(data);
    if (!writer_.write(first)) return false;
    head_sent_ = true;
    return true;
  }
  return writer_.write(chunk_bytes(data));
}

RelayOutcome relay_chunked_body(http_server::RawWriter& writer, const BodyReader& read,
                                const std::atomic<bool>& shutdown, const ChunkObserver& observe) {
  RelayOutcome out;
  std::array<char, 8192> buf{};
  bool ended = false;
  while (!shutdown.load()) {
    auto n = read(std::span<char>(buf));
    if (!n) {
      out.read_error = n.error().message();
      out.read_timed_out = n.error().timed_out;
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    const std::string_view piece(buf.data(), *n);
    // The observer sees a piece before it is written, so it may have seen one that out.bytes does
    // not count.
    if (observe) observe(piece);
    if (!writer.write(chunk_bytes(piece))) {
      out.write_failed = true;
      break;
    }
    out.bytes += *n;
  }
  // A body cut by shutdown is as incomplete as one its upstream cut.
  if (!ended && !out.read_error && !out.write_failed) out.read_error = "gateway shutting down";
  return out;
}

// After a failure the connection closes without the ending chunk, which is how the client can tell
// that the body is incomplete.
bool finish_relay(http_server::RawWriter& writer, const RelayOutcome& outcome) {
  if (outcome.read_error || outcome.write_failed) {
    writer.close();
    return false;
  }
  const bool ok = writer.write(chunk_bytes({}));
  writer.close();
  return ok;
}

std::string relay_error_event(bool stalled) {
  strict_json::Writer w;
  w.begin_object();
  w.field("type", "error");
  w.key("error");
  w.begin_object();
  w.field("type", stalled ? "timeout_error" : "api_error");
  w.field("message",
          stalled ? "model request stalled: no upstream bytes arrived before the idle timeout"
                  : "upstream stream ended before the model finished");
  w.end_object();
  w.end_object();
  return "event: error\ndata: " + w.str() + "\n\n";
}

// An event stream that broke off gets an error event and a regular end, since its client can read
// the failure there. Other content has no place for such an event, so it is cut without the ending
// chunk.
void finish_relayed_stream(http_server::RawWriter& writer, const RelayOutcome& outcome,
                           std::string_view content_type) {
  if (outcome.read_error) {
    const bool stalled = outcome.read_timed_out;
    hold_lines::eprint_or_hold_line(
        fmt::format("[dorv] codex bridge: upstream stream {} after {} bytes: {}",
                    stalled ? "stalled" : "failed", outcome.bytes, *outcome.read_error));
    if (!content_type.starts_with("text/event-stream")) {
      writer.close();
      return;
    }
    (void)writer.write(chunk_bytes(relay_error_event(stalled)));
  }
  (void)writer.write(chunk_bytes({}));
  writer.close();
}

}  // namespace dorv::codex_bridge
