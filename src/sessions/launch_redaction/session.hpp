#pragma once
// The reversible redaction of one launch: secrets in outgoing requests are swapped for numbered
// placeholders, and the answers (whole JSON or a Messages event stream) get the secrets back. The
// stream restorer holds back a tail that may be the start of a placeholder, so a placeholder split
// across two reads is still restored.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

namespace dorv::launch_redaction {

inline constexpr std::string_view kPlaceholderOpen = "[[dorv-secret-";
inline constexpr std::string_view kPlaceholderClose = "]]";
inline constexpr std::size_t kMaxSseFrameBytes = 16 * 1024 * 1024;

namespace stream {
// Restores placeholders in a stream of text pieces; secrets are written JSON-escaped, since the
// pieces are the JSON data of Messages events.
class StreamRestorer {
 public:
  // The text to send for this piece; a possible placeholder start at its end is kept back.
  std::string push(std::string_view piece,
                   const std::map<std::string, std::string, std::less<>>& secrets);
  // Whatever is still held.
  std::string take_rest();

 private:
  std::string held_;
};
}  // namespace stream

struct RedactionSession {
  std::mutex lock;
  bool broken = false;  // an earlier holder failed: the state is unavailable
  // Byte strings that are always redacted (for example the upstream access token).
  std::vector<std::string> credentials;
  std::map<std::string, std::string, std::less<>> placeholder_of;  // secret -> placeholder
  std::map<std::string, std::string, std::less<>> secret_of;       // placeholder -> secret
  std::uint64_t next_id = 1;
  stream::StreamRestorer restorer;
};

struct RedactionError {
  std::string text;
  std::string message() const { return text; }
};

// Replaces secrets (detected ones and the session's credentials) in every string and object key.
common::Result<bool, RedactionError> redact_json_value(nlohmann::ordered_json& value,
                                                       RedactionSession& session);
// The inverse walk.
common::Result<bool, RedactionError> restore_json_value(nlohmann::ordered_json& value,
                                                        RedactionSession& session);
// One chunk of Messages events, with the session's secrets put back for their placeholders.
common::Result<std::string, RedactionError> restore_text_chunk(RedactionSession& session,
                                                               std::string_view chunk);

namespace stream {
common::Result<std::string, RedactionError> restore_frame(RedactionSession& session,
                                                          std::string_view frame);
common::Result<std::string, RedactionError> finish(RedactionSession& session);
// The same with a restorer of one answer's own: answers streamed at once through one session
// never hand each other the bytes they hold back.
common::Result<std::string, RedactionError> restore_frame(RedactionSession& session,
                                                          StreamRestorer& restorer,
                                                          std::string_view frame);
common::Result<std::string, RedactionError> finish(RedactionSession& session,
                                                   StreamRestorer& restorer);

// Reads a source of SSE bytes, one event at a time, and hands out the restored bytes.
class RestoringSseReader {
 public:
  // The chained source: fills the buffer, returns the count (0 at the end) or an error text.
  using Source = std::function<common::Result<std::size_t>(char*, std::size_t)>;
  RestoringSseReader(Source source, RedactionSession& session)
      : source_(std::move(source)), session_(session) {}
  // Up to `size` restored bytes; 0 at the end of the stream.
  common::Result<std::size_t, RedactionError> restoring_read(char* buffer, std::size_t size);

 private:
  common::Result<bool, RedactionError> next_event();
  Source source_;
  RedactionSession& session_;
  StreamRestorer restorer_;  // this stream's own held-back bytes
  std::string in_;   // read but not yet gathered
  std::string out_;  // restored, not yet handed out
  std::size_t out_pos_ = 0;
  bool eof_ = false;
};
}  // namespace stream

}  // namespace dorv::launch_redaction
