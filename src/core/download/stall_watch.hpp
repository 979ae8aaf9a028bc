#pragma once
// The one reader of large download bodies: no limit on a download's total time, only on how long
// no byte arrives (DORV_INSTALL_STALL_SECS, 120 seconds unless raised).
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "vantor_api/http.hpp"
#include "vantor_api/io_error.hpp"

namespace dorv::download {

inline constexpr const char* kStallVariable = "DORV_INSTALL_STALL_SECS";

// The stall limit in seconds; 120 when the variable is unset, empty, not a positive number or
// too large.
std::uint64_t install_stall_secs();
// The text of a stalled download of `name`.
std::string stall_message(std::string_view name, std::uint64_t secs);

class StallWatch {
 public:
  // The body must outlive the watch; the response that owns it stays with the caller.
  StallWatch(vantor_api::http::ResponseBody& body, std::string name);
  // Bytes read, 0 at the end; a time-out or a stall is the stall error.
  vantor_api::IoResult<std::size_t> read(std::span<char> buf);
  std::uint64_t total() const { return total_; }

 private:
  vantor_api::http::ResponseBody* body_;
  std::string name_;
  std::uint64_t limit_secs_;
  std::chrono::steady_clock::time_point last_activity_;
  std::uint64_t total_ = 0;
};

// Reads a whole body through a watch, keeping at most `limit` bytes; `over` is set when the body
// holds more than that (the rest is not read).
vantor_api::IoResult<std::string> read_watched(StallWatch& watch, std::uint64_t limit, bool& over);

}  // namespace dorv::download
