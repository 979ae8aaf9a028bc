#pragma once
// One JSON line per session `git` and `gh` call in `<state>/logs/shim/git-gh.jsonl`: what ran,
// where, how long, with which exit code and for which session. The file is the owner's alone and
// bounded: past 8 MiB it moves to `git-gh.jsonl.1` (one generation) before the next line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorv::shim_telemetry {

inline constexpr std::uint64_t kRotateBytes = 8'388'608;

struct ShimCallLog {
  std::string tool;
  std::vector<std::string> argv;
  std::chrono::steady_clock::time_point started;
  std::uint64_t ts_ms = 0;
  std::optional<std::filesystem::path> log_path;
  bool finished = false;
};

ShimCallLog start_call_log(std::string tool, const std::vector<std::string>& args);
// Writes the line once (redacted arguments); later calls do nothing; failures are silent.
void finish_call_log(ShimCallLog& log, std::uint32_t exit_code);
// The record as written (tests).
std::string call_log_line(const ShimCallLog& log, std::uint32_t exit_code,
                          std::uint64_t duration_ms);

}  // namespace dorv::shim_telemetry
