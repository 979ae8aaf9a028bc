/*
 * Copies a tool's output chunks to the terminal, or to a caller's echo function, and logs them as
 * timestamped JSON lines. write_captured_lines feeds write_chunk, which echoes, builds the line
 * with chunk_line and appends it to two files. The log files are opened afresh for each append, so
 * no descriptor is held between chunks.
 */
#include "tools/tool_tee.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/base64.hpp"

namespace dorv::tool_tee {

namespace fs = std::filesystem;

std::string base64_unpadded(std::string_view in) {
  return common::base64::encode(in, common::base64::Alphabet::standard,
                                common::base64::Padding::without);
}

std::string chunk_line(std::uint64_t ts_ms, ravelproc::StreamKind stream, std::string_view bytes) {
  // Base64 lets arbitrary bytes, even half a character, sit in the JSON string without escaping:
  // "hi" becomes "aGk". The doubled braces are fmt's spelling of single ones.
  return fmt::format("{{\"v\":1,\"ts_ms\":{},\"stream\":\"{}\",\"bytes\":\"{}\"}}\n", ts_ms,
                     stream == ravelproc::StreamKind::Stdout ? "stdout" : "stderr",
                     base64_unpadded(bytes));
}

namespace {
common::Result<void> append(const fs::path& log, const std::string& line) {
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(fmt::format("{}: {}", log.string(), std::strerror(errno)));
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    return common::fail(
        fmt::format("{}: {}", log.string(), n < 0 ? std::strerror(err) : "short write"));
  return {};
}
}  // namespace

common::Result<void> write_chunk(const ToolTee& tee, ravelproc::StreamKind stream,
                                 std::string_view bytes) {
  // The echo comes before the logs, so the user sees the chunk even when a log cannot be written.
  if (tee.echo) {
    tee.echo(stream, bytes);
  } else {
    std::FILE* to = stream == ravelproc::StreamKind::Stdout ? stdout : stderr;
    // Written by length, so zero bytes in the chunk pass through.
    std::fwrite(bytes.data(), 1, bytes.size(), to);
    std::fflush(to);
  }
  // Built once, so the stream's log and the combined log carry the same line with the same time.
  std::string line = chunk_line(common::unix_ms_now(), stream, bytes);
  auto own =
      append(stream == ravelproc::StreamKind::Stdout ? tee.stdout_log : tee.stderr_log, line);
  // When the stream's own log fails, the combined log does not get this chunk.
  if (!own) return own;
  return append(tee.combined_log, line);
}

common::Result<void> write_captured_lines(
    const ToolTee& tee, const std::vector<std::pair<std::string, ravelproc::StreamKind>>& lines) {
  // The line feed is added back before encoding, so it is part of the logged bytes. Lines handled
  // before a failure stay echoed and logged.
  for (const auto& [text, stream] : lines)
    if (auto r = write_chunk(tee, stream, text + "\n"); !r) return r;
  return {};
}

}  // namespace dorv::tool_tee
