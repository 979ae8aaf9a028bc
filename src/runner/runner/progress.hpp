#pragma once
// The terse view of a non-interactive Claude Code run: "[claude]" and "[tool]" progress lines per
// stream-json event, and the boxed summary of one iteration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/workflow/cli.hpp"

namespace dorv::runner {

// `full`: the text goes to the loop view (whole assistant texts) rather than to standard error.
std::optional<std::string> render_progress_line(std::string_view line, bool full);
workflow::cli::AgentStreamSummary collect_iteration_stats(std::string_view output);
// True when the statistics hold anything worth a box.
bool has_iteration_stats(const workflow::cli::AgentStreamSummary& stats);
std::string format_iteration_box(const workflow::cli::AgentStreamSummary& stats,
                                 std::uint32_t iteration);
// At most `max` characters; a longer text keeps max - 1 and ends in "…".
std::string truncate_chars(std::string_view text, std::size_t max);

}  // namespace dorv::runner
