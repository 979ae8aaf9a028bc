#pragma once
// The one whole-file replace: bytes go to a temporary sibling created exclusively, are flushed,
// and one rename puts them in place (the folder is flushed too), so a reader sees the old file or
// the new one, never a torn one. Callers name the temporary and turn a failure into their own
// error type and text.
#include <expected>
#include <filesystem>
#include <string_view>

namespace common::atomic_file {

// The step that failed and its errno; `error` is 0 when write() stored no bytes.
struct Failure {
  enum class Step { create_temp, write, flush, close, rename };
  Step step;
  int error = 0;
};

// Writes `bytes` to `temp` (created with O_EXCL and mode `mode`, then set to exactly `mode`), and
// renames it over `target`. On failure the temporary is removed. Parent folders must exist.
std::expected<void, Failure> write(const std::filesystem::path& target,
                                   const std::filesystem::path& temp, std::string_view bytes,
                                   unsigned mode = 0600);

// rename(from, to), then flushes the folder of `to` so the rename survives a crash. Returns the
// errno of a failed rename.
std::expected<void, int> replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

}  // namespace common::atomic_file
