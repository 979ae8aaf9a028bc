#pragma once
// The verbose log: with verbose output on, a launch's trace lines also go to a file of its own
// (`dorv-<ms>-<pid>.log`, 0600) in DORV_VERBOSE_LOG_DIR or `<home>/.dorv/state/verbose`, so a
// session can be diagnosed after its terminal is gone. Owns the process-wide trace clock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::verbose_log {

// Sets the clock's start to now on the first call; later calls keep it.
void start_clock();
// Seconds since the clock start (starting the clock when it was not started yet).
double elapsed_secs();

// Creates the log file and makes it the sink (closing any earlier one); returns its path.
common::Result<std::filesystem::path> open_log_file();
// The same in an explicit folder with an explicit millisecond stamp and process id.
common::Result<std::filesystem::path> open_log_file_in(const std::filesystem::path& dir,
                                                       std::uint64_t unix_ms, std::uint32_t pid);

// Appends one line (a line break is added when missing) to the sink; nothing when there is none.
void write_line(std::string_view line);
bool has_sink();
// Closes the sink (for tests and orderly exit).
void close_sink();

}  // namespace dorv::verbose_log
