#pragma once
// The one reader of large download bodies: no limit on a download's total time, only on how long
// no byte arrives (DORV_INSTALL_STALL_SECS, 120 seconds unless raised).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "vantor_api/http.hpp"

namespace dorv::download {

inline constexpr const char* kStallVariable = "DORV_INSTALL_STALL_SECS";

// The stall limit in seconds; 120 when the variable is unset, empty, not a positive number or
// too large.
std::uint64_t install_stall_secs();
// The text of a stalled download of `name`.
std::string stall_message(std::string_view name, std::uint64_t secs);

// "1023 B", "1.5 KiB", ... "5120.0 GiB".
std::string format_bytes(std::uint64_t n);
// "{label}: {done} of {total} ({rate}/s)", or without " of {total}" when none is expected.
std::string progress_line(std::string_view label, std::uint64_t done,
                          std::optional<std::uint64_t> expected, double elapsed_secs);

class StallWatch {
 public:
  // A progress line goes to standard error as "[dorv] {line}", then to the callback when given.
  using ProgressCallback = std::function<void(const std::string& line)>;
  // The body must outlive the watch; the response that owns it stays with the caller.
  StallWatch(vantor_api::http::ResponseBody& body, std::string name);
  // Bytes read, 0 at the end; a time-out or a stall is the stall error.
  common::Result<std::size_t, common::IoError> read(std::span<char> buf);
  std::uint64_t total() const { return total_; }
  // From now on a progress line about every two seconds; replaces an earlier label and sink.
  void begin_progress(std::string label, std::optional<std::uint64_t> expected,
                      ProgressCallback callback = {});

 private:
  struct Progress {
    std::string label;
    std::optional<std::uint64_t> expected;
    std::chrono::steady_clock::time_point start, last_line;
    ProgressCallback callback;
  };
  std::optional<Progress> progress_;
  vantor_api::http::ResponseBody* body_;
  std::string name_;
  std::uint64_t limit_secs_;
  std::chrono::steady_clock::time_point last_activity_;
  std::uint64_t total_ = 0;
};

// Reads a whole body through a watch, keeping at most `limit` bytes; `over` is set when the body
// holds more than that (the rest is not read).
common::Result<std::string, common::IoError> read_watched(StallWatch& watch, std::uint64_t limit,
                                                          bool& over);

}  // namespace dorv::download
