#pragma once
// The daemon's event log, daemon-events.jsonl: one compact JSON object per line, rotated to a
// ".1" generation at 1 MiB, secrets masked in error texts. Recording is best effort.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include "common/io_error.hpp"

namespace dorv::daemon::daemon_events {

inline constexpr std::uint64_t kEventLogLimit = 1048576;

// The process-wide sequence counter shared by event ids and request ids (first value 1).
std::uint64_t next_sequence();

using Fields = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// The five base members: ts_ms, event_id, daemon_pid, thread, op.
nlohmann::ordered_json new_event(std::string_view op);
common::Result<void, common::IoError> append_event_line(const std::filesystem::path& log,
                                                        const nlohmann::ordered_json& event);
// Moves a file of at least `limit` bytes to its ".1" name (an older one is replaced).
common::Result<void, common::IoError> rotate_if_larger(const std::filesystem::path& path,
                                                       std::uint64_t limit);
// Builds, appends to <state>/daemon-events.jsonl, and drops any error. (Two overloads, not a
// default argument: the default would need the whole JSON type where only its name is declared.)
void emit_event(const std::filesystem::path& state, std::string_view op);
void emit_event(const std::filesystem::path& state, std::string_view op, Fields fields);

inline std::filesystem::path event_log_path(const std::filesystem::path& state) {
  return state / "daemon-events.jsonl";
}

}  // namespace dorv::daemon::daemon_events
