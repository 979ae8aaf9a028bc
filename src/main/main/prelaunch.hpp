#pragma once
// The small steps between the launch choice and the agent: the hook-repair preference, the
// provider bridge's credentials, and the notices printed just before the agent starts.
#include <string>

#include "cli/args/args.hpp"
#include "common/error.hpp"
#include "main/main/launch_prep.hpp"

namespace dorv::main {

// Applies --fix-hooks / --no-fix-hooks; whether automatic hook-health repairs are on. An exit
// code ends the launch (a preference that cannot be stored; --fix-hooks runs the repair).
common::Result<bool, int> persist_fix_hooks_preference(const args::Args& a,
                                                       const LaunchChoice& choice);

// Whether the launch starts the agent with an initial prompt.
bool wants_prompt_interactive(const args::Args& a, launch_plan::HarnessKind harness);
// Standard input and standard error are terminals, and nothing starts the agent unattended.
bool may_prompt_for_key(const args::Args& a, launch_plan::HarnessKind harness, bool stdin_tty,
                        bool stderr_tty);

// The provider bridge's credentials, before the agent starts: an exit code when they are missing.
std::optional<int> start_provider_bridge(const args::Args& a, const LaunchChoice& choice,
                                         const PrepareIo& io);

// Whether the session gets computer use, and the driver check that turns it off when the driver
// cannot be used. Without --computer-use it is only offered where the user switched it on in the
// settings (`offered`).
bool computer_use_enabled(const args::Args& a, const LaunchChoice& choice, bool offered);
void prepare_computer_use(args::Args& a, const LaunchChoice& choice);

// The colour of the startup notices on a terminal.
inline constexpr std::string_view kGreen = "\x1b[32m";
// Message texts without the prefix.
std::optional<std::string> harness_override_notice(const LaunchChoice& choice);
std::optional<std::string> plan_mode_notice(const args::Args& a, const LaunchChoice& choice);
void print_startup_notices(const args::Args& a, const LaunchChoice& choice, bool stderr_tty);

}  // namespace dorv::main
