#pragma once
// `dorv grind-facts`: the grind router's and planner's handle on a run's facts file and on the
// directives the user adds mid-run. The session comes from CLAUDE_CODE_SESSION_ID.
#include <string>
#include <vector>

namespace dorv::main {

int run_grind_facts_command(const std::vector<std::string>& args);

}  // namespace dorv::main
