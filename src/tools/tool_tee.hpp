#pragma once
// The tee of a managed tool run: every chunk is echoed to this process's own stdout or stderr and
// logged as a JSON line {"v":1,"ts_ms","stream","bytes"(Base64, no padding)} to the stream's log
// and to the combined log.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/error.hpp"

#include "ravelproc/native_process.hpp"

namespace dorv::tool_tee {

struct ToolTee {
  std::filesystem::path stdout_log, stderr_log, combined_log;
  // Where the echo goes (this process's stdout and stderr unless a test sets them).
  std::function<void(ravelproc::StreamKind, std::string_view)> echo;
};

// Standard alphabet, no trailing "=".
std::string base64_unpadded(std::string_view bytes);
std::string chunk_line(std::uint64_t ts_ms, ravelproc::StreamKind stream, std::string_view bytes);

// One chunk: the echo, then the line to the stream's log and to the combined log.
common::Result<void> write_chunk(const ToolTee& tee, ravelproc::StreamKind stream,
                                 std::string_view bytes);
// Each (line, stream) pair with a line feed appended; stops at the first failure.
common::Result<void> write_captured_lines(
    const ToolTee& tee, const std::vector<std::pair<std::string, ravelproc::StreamKind>>& lines);

}  // namespace dorv::tool_tee
