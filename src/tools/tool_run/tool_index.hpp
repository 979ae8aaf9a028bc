#pragma once
// The session's tool id counter (`tools/next_id`) and tool index ledger (`tools/index.jsonl`) in
// the session's state folder. Ids are unique across every process of the session through a file
// lock; ledger lines are appended whole, one write each, so concurrent writers never merge lines.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace dorv::tool_run {

struct Started {
  std::uint32_t tool_id = 0;
  std::string tool;
  std::vector<std::string> args;
  std::uint32_t pid = 0;
  std::uint64_t pid_start_time = 0;
  std::int64_t started_at_ms = 0;
};
struct Finished {
  std::uint32_t tool_id = 0;
  std::int32_t exit_code = 0;
  std::int64_t ended_at_ms = 0;
};
struct Aborted {
  std::uint32_t tool_id = 0;
  std::string reason;
  std::int64_t ended_at_ms = 0;
};
struct ObservationDelayed {
  std::uint32_t tool_id = 0;
  std::string reason;
  std::int32_t exit_code = 0;
  std::int64_t ended_at_ms = 0;
};
using IndexEvent = std::variant<Started, Finished, Aborted, ObservationDelayed>;

std::filesystem::path tools_dir(const std::filesystem::path& session_state_dir);

// Hands out the next id (1, 2, 3, ...) under an exclusive lock on `next_id`. At 4294967295 the
// counter refuses to wrap and leaves the file as it is.
common::Result<std::uint32_t, common::IoError> allocate_tool_id(
    const std::filesystem::path& session_state_dir);

// The compact line (without its line break): tag first, members in order, then "v":1, with the
// texts of `args` redacted.
std::string index_event_line(const IndexEvent& event);

// Appends the event's line and "\n" to `index.jsonl` in one write.
common::Result<void, common::IoError> append_index_event(
    const std::filesystem::path& session_state_dir, const IndexEvent& event);

}  // namespace dorv::tool_run
