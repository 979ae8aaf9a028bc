#pragma once
// Text helpers of the local CI runner's log digest, and its diagnostic report record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

namespace dorv::ci_local {

// The text without ANSI escape sequences (ESC "[" ... final letter); a lone ESC is dropped.
std::string strip_ansi_escapes(std::string_view text);
// Trims the start and drops up to two leading blank-separated tokens made of digits and ".".
std::string_view strip_leading_number_tokens(std::string_view line);
// Docker, cache and build chatter that the digest leaves out.
bool is_log_chatter(std::string_view line);
// The lines of a build log that can matter, in order: escapes, leading counters and timings,
// trailing blanks, empty lines and chatter removed. A carriage return before a line feed goes.
std::vector<std::string> meaningful_log_lines(std::string_view text);

struct JobCounts {
  std::uint64_t succeeded = 0, failed = 0, cancelled = 0;
};
struct DiagnosticReport {
  std::string conclusion;
  std::optional<std::string> reason;
  JobCounts jobs;
};
// From the tool's JSON output; errors read "invalid diagnostic report: {reader's message}".
common::Result<DiagnosticReport> read_diagnostic_report(const nlohmann::json& value);

}  // namespace dorv::ci_local
