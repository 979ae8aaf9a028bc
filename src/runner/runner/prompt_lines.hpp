#pragma once
// Writing the prompt-summary renderer's lines: the final answer to standard output, the rest to
// standard error, each whole under its stream's lock.
#include <optional>
#include <vector>

#include "common/io_error.hpp"
#include "runner/prompt_output/render.hpp"

namespace dorv::runner {

// The first write error, or nothing when every line was written.
std::optional<common::IoError> write_prompt_lines(
    bool unicode_ok, bool glyphs_ok, const std::vector<prompt_output::PromptLine>& lines);

}  // namespace dorv::runner
