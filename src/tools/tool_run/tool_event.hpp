#pragma once
// The body of POST /tools/event: a managed tool run started or finished.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

namespace dorv::tool_run {

struct ToolEventIngest {
  std::string event;  // "start" or "finish"
  std::string id;
  std::string name;
  std::uint64_t start_time_ms = 0;
  std::optional<std::uint64_t> end_time_ms;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> stderr_tail;
};

// Compact JSON, keys in field order (absent optionals as null).
std::string tool_event_json(const ToolEventIngest& event);
// The strict reading: one object, "missing field `x`", "duplicate field `x`", types checked.
common::Result<ToolEventIngest> read_tool_event(std::string_view body);

}  // namespace dorv::tool_run
