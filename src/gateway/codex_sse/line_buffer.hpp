#pragma once
// Server-sent events out of response bytes that arrive in chunks of any size: a chunk may end
// inside a line, between a carriage return and its line feed, or inside a UTF-8 character, and
// the buffer keeps what is incomplete for the next chunk. Only `event` and `data` fields are read.
// An event still in progress past the cap is dropped and the buffer marked overflowed, so a peer
// that never ends its event cannot grow memory without end.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::codex_sse {

struct SseEvent {
  std::string data;  // the data lines joined with "\n"
  std::optional<std::string> event;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The lines of a whole body, split at each line feed; the last one also without its line feed.
inline std::vector<std::string_view> body_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

class SseLineBuffer {
 public:
  static constexpr std::size_t kDefaultCap = 67'108'864;
  explicit SseLineBuffer(std::size_t cap = kDefaultCap) : cap_(cap) {}

  std::vector<SseEvent> feed_bytes(std::string_view bytes);
  // The end of the stream: what is left, an event without its blank line among it.
  std::vector<SseEvent> flush_pending();
  // An event grew past the cap; nothing more is taken out.
  bool overflowed() const { return overflowed_; }

 private:
  void add_text(std::string_view decoded);
  void take_events(bool final, std::vector<SseEvent>& out);

  std::size_t cap_;
  std::string text_;
  std::string pending_bytes_;
  std::size_t scanned_ = 0;  // bytes of text_ already searched for a blank line
  bool carriage_return_ = false;
  bool overflowed_ = false;
};

}  // namespace dorv::codex_sse
