#include "runner/runner/prompt_lines.hpp"

#include <cerrno>
#include <cstdio>

namespace dorv::runner {

std::optional<common::IoError> write_prompt_lines(
    bool unicode_ok, bool glyphs_ok, const std::vector<prompt_output::PromptLine>& lines) {
  for (const auto& line : lines) {
    std::string text = prompt_output::format_line(line, unicode_ok, glyphs_ok);
    text.push_back('\n');
    FILE* stream = line.to_stdout ? stdout : stderr;
    ::flockfile(stream);
    const bool ok =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    const int err = errno;
    ::funlockfile(stream);
    if (!ok) return common::IoError::from_errno(err == 0 ? EIO : err);
  }
  return std::nullopt;
}

}  // namespace dorv::runner
