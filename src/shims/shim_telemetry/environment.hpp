#pragma once
// The program's own environment variables for a telemetry record (never the dashboard token).
#include <string>
#include <utility>
#include <vector>

namespace dorv::shim_telemetry {
std::vector<std::pair<std::string, std::string>> dorv_environment(char** environment);
}  // namespace dorv::shim_telemetry
