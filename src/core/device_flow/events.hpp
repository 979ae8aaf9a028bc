#pragma once
// The progress lines of a device login: one compact JSON object per line, flushed at once so a
// caller waiting for the user code sees it while the login polls; absent values are null.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dorv::device_flow {

void print_event(std::FILE* out, const nlohmann::ordered_json& event);
nlohmann::ordered_json nullable(const std::optional<std::string>& v);
nlohmann::ordered_json nullable(const std::optional<std::uint64_t>& v);
// Seconds since the Unix epoch; 0 with a clock before it.
std::uint64_t unix_seconds_now();

}  // namespace dorv::device_flow
