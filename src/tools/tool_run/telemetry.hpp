#pragma once
// `dorv log`: one telemetry event (parent pid, time, the command text, the current folder and the
// DORV_ variables) posted to the daemon's dashboard server at /telemetry/log.
#include <cstdint>
#include <map>
#include <string>

namespace dorv::tool_run {

struct TelemetryIngest {
  std::uint32_t parent_pid = 0;
  std::uint64_t time_ms = 0;
  std::string cmd;
  std::string cwd;
  std::map<std::string, std::string> env;  // sorted by name
};

// The compact body, keys in record order.
std::string telemetry_json(const TelemetryIngest& ingest);
// Every DORV_ variable of `environment` except the dashboard token.
std::map<std::string, std::string> telemetry_environment(
    const std::map<std::string, std::string>& environment);

// Failures are silent (exit 0) unless `fail_on_no_server`, which prints them and exits 1.
int post_telemetry_log(const std::string& cmd, bool fail_on_no_server);

}  // namespace dorv::tool_run
