#pragma once
// The launch step that gives a session its soul.
#include "cli/args/args.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::main {

// Sets the plan's soul environment, notice and summary; for Claude Code also the prompt sentence
// and the session plugin. Nothing when the launch asks for no soul or none is configured.
void attach_session_soul(const args::Args& a, launch_plan::LaunchPlan& plan);

}  // namespace dorv::main
