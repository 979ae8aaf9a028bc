#include "gateway/codex_sse/line_buffer.hpp"

#include "common/utf8.hpp"

namespace dorv::codex_sse {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::optional<SseEvent> parse_block(std::string_view block) {
  std::optional<std::string> name;
  std::vector<std::string_view> data;
  std::size_t start = 0;
  while (start <= block.size()) {
    const auto nl = block.find('\n', start);
    const std::string_view line =
        block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.starts_with(':')) {
      const auto colon = line.find(':');
      const std::string_view field = line.substr(0, colon);
      std::string_view value =
          colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (field == "event") name = std::string(value);
      if (field == "data") data.push_back(value);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (data.empty() && !name) return std::nullopt;
  SseEvent e;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) e.data += '\n';
    e.data += data[i];
  }
  e.event = std::move(name);
  return e;
}

// Appends the decodable text of `bytes` to `out`, an invalid sequence as one U+FFFD; returns the
// cut-off character at the end, which only the final call replaces too.
std::string_view decode(std::string_view bytes, bool final, std::string& out) {
  for (;;) {
    const auto bad = common::utf8::first_invalid(bytes);
    if (!bad) {
      out.append(bytes);
      return {};
    }
    out.append(bytes.substr(0, bad->valid_up_to));
    if (bad->length == 0) {
      if (!final) return bytes.substr(bad->valid_up_to);
      out.append(kReplacement);
      return {};
    }
    out.append(kReplacement);
    bytes.remove_prefix(bad->valid_up_to + bad->length);
  }
}

}  // namespace

void SseLineBuffer::add_text(std::string_view decoded) {
  for (const char c : decoded) {
    if (c == '\n') {
      carriage_return_ = false;
      text_ += '\n';
    } else if (c == '\r') {
      if (carriage_return_) text_ += '\n';
      carriage_return_ = true;
    } else {
      if (carriage_return_) {
        text_ += '\n';
        carriage_return_ = false;
      }
      text_ += c;
    }
  }
}

void SseLineBuffer::take_events(bool final, std::vector<SseEvent>& out) {
  std::size_t start = 0;
  // Text already searched holds no pair; only its last byte can begin one.
  std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  for (;;) {
    const auto pair = text_.find("\n\n", from);
    if (pair == std::string::npos) break;
    if (auto e = parse_block(std::string_view(text_).substr(start, pair + 2 - start)))
      out.push_back(std::move(*e));
    start = from = pair + 2;
  }
  text_.erase(0, start);
  scanned_ = text_.size();
  if (final) {
    if (auto e = parse_block(text_)) out.push_back(std::move(*e));
    text_.clear();
    scanned_ = 0;
  }
  if (text_.size() > cap_) {
    overflowed_ = true;
    text_.clear();
    scanned_ = 0;
  }
}

std::vector<SseEvent> SseLineBuffer::feed_bytes(std::string_view bytes) {
  std::vector<SseEvent> out;
  if (overflowed_) return out;
  pending_bytes_.append(bytes);
  std::string decoded;
  std::string_view rest = decode(pending_bytes_, false, decoded);
  pending_bytes_ = std::string(rest);
  add_text(decoded);
  take_events(false, out);
  return out;
}

std::vector<SseEvent> SseLineBuffer::flush_pending() {
  std::vector<SseEvent> out;
  if (!overflowed_) {
    if (!pending_bytes_.empty()) {
      std::string decoded;
      (void)decode(pending_bytes_, true, decoded);
      add_text(decoded);
    }
    if (carriage_return_) text_ += '\n';
    take_events(true, out);
  }
  pending_bytes_.clear();
  carriage_return_ = false;
  text_.clear();
  scanned_ = 0;
  return out;
}

}  // namespace dorv::codex_sse
