/*
 * Turns login events into text lines and missing optionals into explicit JSON nulls, so an absent
 * value can still keep its key.
 */
#include "core/device_flow/events.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"

namespace dorv::device_flow {

void print_event(std::FILE* out, const nlohmann::ordered_json& event) {
  // dump() without an indent escapes line breaks inside strings, so the appended newline is the
  // only one written.
  const std::string line = event.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

nlohmann::ordered_json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json nullable(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::uint64_t unix_seconds_now() {
  return static_cast<std::uint64_t>(common::unix_seconds_now());
}

}  // namespace dorv::device_flow
