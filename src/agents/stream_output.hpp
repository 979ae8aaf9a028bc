#pragma once
// The flags that switch a print run's output to a stream of JSON events.
#include <string>
#include <vector>

#include "core/launch_plan/records.hpp"

namespace dorv::stream_output {

// Claude Code: the four stream flags before the first "--print"/"-p"; Codex: "--json" after the
// first "exec". Nothing when the user chose an output format among `backend_args`. True when
// flags were inserted.
bool add_stream_output_flags(std::vector<std::string>& argv, launch_plan::HarnessKind harness,
                             const std::vector<std::string>& backend_args);

}  // namespace dorv::stream_output
