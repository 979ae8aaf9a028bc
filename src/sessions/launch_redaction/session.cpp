#include "sessions/launch_redaction/session.hpp"
#include "common/error.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "core/secret_redaction/mask.hpp"

namespace dorv::launch_redaction {

using Json = nlohmann::ordered_json;

namespace {

const RedactionError kUnavailable{"secret redaction state unavailable"};
const RedactionError kMerge{"secret transformation would merge JSON object keys"};

std::string placeholder_for(RedactionSession& s, std::string_view secret) {
  if (auto it = s.placeholder_of.find(secret); it != s.placeholder_of.end()) return it->second;
  std::string p =
      std::string(kPlaceholderOpen) + std::to_string(s.next_id++) + std::string(kPlaceholderClose);
  s.placeholder_of.emplace(std::string(secret), p);
  s.secret_of.emplace(p, std::string(secret));
  return p;
}

// Secret spans of a text: the detectors' and every occurrence of a session credential.
std::string redact_string(RedactionSession& s, std::string_view text) {
  struct Span {
    std::size_t b, e;
  };
  std::vector<Span> spans;
  for (const auto& m : secret_redaction::find_secrets(text)) spans.push_back({m.begin, m.end});
  for (const auto& cred : s.credentials) {
    if (cred.empty()) continue;
    for (auto at = text.find(cred); at != std::string_view::npos; at = text.find(cred, at + 1))
      spans.push_back({at, at + cred.size()});
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.b != b.b ? a.b < b.b : a.e > b.e; });
  std::string out;
  std::size_t pos = 0;
  for (const auto& sp : spans) {
    if (sp.b < pos) continue;
    out.append(text.substr(pos, sp.b - pos));
    out.append(placeholder_for(s, text.substr(sp.b, sp.e - sp.b)));
    pos = sp.e;
  }
  out.append(text.substr(pos));
  return out;
}

// Replaces every complete placeholder; `escape` writes the secret as JSON string content.
std::string restore_string(const std::map<std::string, std::string, std::less<>>& secrets,
                           std::string_view text, bool escape) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = text.find(kPlaceholderOpen, pos);
    if (at == std::string_view::npos) break;
    auto close = text.find(kPlaceholderClose, at + kPlaceholderOpen.size());
    if (close == std::string_view::npos) break;
    auto candidate = text.substr(at, close + kPlaceholderClose.size() - at);
    auto it = secrets.find(candidate);
    out.append(text.substr(pos, at - pos));
    if (it == secrets.end()) {
      out.append(kPlaceholderOpen);
      pos = at + kPlaceholderOpen.size();
      continue;
    }
    if (escape) {
      std::string dumped = Json(it->second).dump();
      out.append(dumped.substr(1, dumped.size() - 2));
    } else {
      out.append(it->second);
    }
    pos = at + candidate.size();
  }
  out.append(text.substr(pos));
  return out;
}

template <class F>
common::Result<bool, RedactionError> walk(Json& value, F&& transform) {
  if (value.is_string()) {
    std::string next = transform(value.get_ref<const std::string&>());
    if (next == value.get_ref<const std::string&>()) return false;
    value = std::move(next);
    return true;
  }
  bool changed = false;
  if (value.is_array()) {
    for (auto& e : value) {
      auto r = walk(e, transform);
      if (!r) return r;
      changed = *r || changed;
    }
    return changed;
  }
  if (!value.is_object()) return false;
  Json rebuilt = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string key = transform(it.key());
    if (key != it.key()) changed = true;
    if (rebuilt.contains(key)) return std::unexpected(kMerge);
    Json child = std::move(it.value());
    auto r = walk(child, transform);
    if (!r) return r;
    changed = *r || changed;
    rebuilt[key] = std::move(child);
  }
  value = std::move(rebuilt);
  return changed;
}

}  // namespace

common::Result<bool, RedactionError> redact_json_value(Json& value, RedactionSession& session) {
  std::lock_guard guard(session.lock);
  if (session.broken) return std::unexpected(kUnavailable);
  return walk(value, [&](std::string_view s) { return redact_string(session, s); });
}

common::Result<bool, RedactionError> restore_json_value(Json& value, RedactionSession& session) {
  std::lock_guard guard(session.lock);
  if (session.broken) return std::unexpected(kUnavailable);
  return walk(value,
              [&](std::string_view s) { return restore_string(session.secret_of, s, false); });
}

common::Result<std::string, RedactionError> restore_text_chunk(RedactionSession& session,
                                                               std::string_view chunk) {
  std::lock_guard guard(session.lock);
  if (session.broken) return std::unexpected(kUnavailable);
  return session.restorer.push(chunk, session.secret_of);
}

namespace stream {

std::string StreamRestorer::push(std::string_view piece,
                                 const std::map<std::string, std::string, std::less<>>& secrets) {
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  // Keep back a tail that could still grow into a placeholder: an opened one whose number is not
  // closed yet, or the first bytes of the opening itself.
  std::size_t keep_from = text.size();
  auto open_at = text.rfind(kPlaceholderOpen);
  if (open_at != std::string::npos && text.find(kPlaceholderClose, open_at) == std::string::npos) {
    std::string_view rest(text.data() + open_at + kPlaceholderOpen.size(),
                          text.size() - open_at - kPlaceholderOpen.size());
    bool digits = std::all_of(rest.begin(), rest.end(),
                              [](char c) { return (c >= '0' && c <= '9') || c == ']'; });
    if (digits && rest.size() < 24) keep_from = open_at;
  }
  if (keep_from == text.size()) {
    for (std::size_t k = std::min(kPlaceholderOpen.size() - 1, text.size()); k > 0; --k) {
      if (std::string_view(text).substr(text.size() - k) == kPlaceholderOpen.substr(0, k)) {
        keep_from = text.size() - k;
        break;
      }
    }
  }
  held_ = text.substr(keep_from);
  text.resize(keep_from);
  return restore_string(secrets, text, true);
}

std::string StreamRestorer::take_rest() {
  std::string rest = std::move(held_);
  held_.clear();
  return rest;
}

common::Result<std::string, RedactionError> restore_frame(RedactionSession& session,
                                                          std::string_view frame) {
  return restore_text_chunk(session, frame);
}

common::Result<std::string, RedactionError> finish(RedactionSession& session) {
  std::lock_guard guard(session.lock);
  if (session.broken) return std::unexpected(kUnavailable);
  return restore_string(session.secret_of, session.restorer.take_rest(), true);
}

common::Result<std::string, RedactionError> restore_frame(RedactionSession& session,
                                                          StreamRestorer& restorer,
                                                          std::string_view frame) {
  std::lock_guard guard(session.lock);
  if (session.broken) return std::unexpected(kUnavailable);
  return restorer.push(frame, session.secret_of);
}

common::Result<std::string, RedactionError> finish(RedactionSession& session,
                                                   StreamRestorer& restorer) {
  std::lock_guard guard(session.lock);
  if (session.broken) return std::unexpected(kUnavailable);
  return restore_string(session.secret_of, restorer.take_rest(), true);
}

common::Result<bool, RedactionError> RestoringSseReader::next_event() {
  // Gather lines until the blank line that ends the event.
  while (true) {
    std::size_t end = std::string::npos;
    for (std::size_t i = 0; i + 1 < in_.size(); ++i) {
      if (in_[i] == '\n' && in_[i + 1] == '\n') {
        end = i + 2;
        break;
      }
      if (in_[i] == '\n' && in_[i + 1] == '\r' && i + 2 < in_.size() && in_[i + 2] == '\n') {
        end = i + 3;
        break;
      }
    }
    if (end == std::string::npos && in_.size() > kMaxSseFrameBytes)
      return std::unexpected(RedactionError{"secret redaction SSE frame exceeds limit"});
    if (end == std::string::npos && !eof_) {
      char buf[65536];
      auto n = source_(buf, sizeof buf);
      if (!n) return std::unexpected(RedactionError{n.error().message()});
      if (*n == 0)
        eof_ = true;
      else
        in_.append(buf, *n);
      continue;
    }
    if (end == std::string::npos) end = in_.size();  // the last event, without its blank line
    if (end == 0) {
      auto rest = finish(session_, restorer_);
      if (!rest) return std::unexpected(rest.error());
      if (rest->empty()) return false;
      out_ = std::move(*rest);
      out_pos_ = 0;
      return true;
    }
    if (end > kMaxSseFrameBytes)
      return std::unexpected(RedactionError{"secret redaction SSE frame exceeds limit"});
    std::string_view event(in_.data(), end);
    if (!common::utf8::valid(event))
      return std::unexpected(RedactionError{"invalid UTF-8 SSE frame"});
    auto restored = restore_frame(session_, restorer_, event);
    if (!restored) return std::unexpected(restored.error());
    out_ = std::move(*restored);
    out_pos_ = 0;
    in_.erase(0, end);
    return true;
  }
}

common::Result<std::size_t, RedactionError> RestoringSseReader::restoring_read(char* buffer,
                                                                               std::size_t size) {
  while (out_pos_ >= out_.size()) {
    auto got = next_event();
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::size_t{0};
  }
  std::size_t n = std::min(size, out_.size() - out_pos_);
  std::copy_n(out_.data() + out_pos_, n, buffer);
  out_pos_ += n;
  return n;
}

}  // namespace stream
}  // namespace dorv::launch_redaction
