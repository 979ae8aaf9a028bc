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

// Claude Code refuses stream-json in print mode without "--verbose", and dorv's own parser takes
// a "--verbose" given after the prompt: when `backend_args` ask for stream-json and carry no
// "--verbose", one is put before the first "--print"/"-p". True when it was inserted.
bool keep_stream_json_verbose(std::vector<std::string>& argv, launch_plan::HarnessKind harness,
                              const std::vector<std::string>& backend_args);

}  // namespace dorv::stream_output
