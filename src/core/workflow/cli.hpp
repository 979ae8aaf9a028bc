#pragma once
// The few facts shown about a finished agent run, condensed from its stream-json output one line
// at a time: turns, time, cost, model, tools used, the first line of its answer, the error flag.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::workflow::cli {

struct AgentStreamSummary {
  std::optional<std::uint64_t> num_turns;
  std::optional<std::uint64_t> duration_ms;
  std::optional<double> total_cost_usd;
  std::vector<std::pair<std::string, std::uint32_t>> tools;  // in order of first use
  std::optional<std::string> model;
  std::optional<std::string> result_line;
  std::uint32_t text_blocks = 0;
  bool is_error = false;
  friend bool operator==(const AgentStreamSummary&, const AgentStreamSummary&) = default;
};

// Lines that are not JSON events, or events of other types, change nothing.
void observe_stream_line(AgentStreamSummary& summary, std::string_view line);
std::optional<std::string> first_nonblank_line(std::string_view text);

}  // namespace dorv::workflow::cli
