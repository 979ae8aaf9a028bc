#pragma once
// The continuation of an earlier Claude Code session (`-c`, `-c N`, `--last`) on a plain launch:
// the command line handed to session history's continuation and its changes applied back.
#include <filesystem>
#include <optional>

#include "cli/args/args.hpp"

namespace dorv::main {

// None to go on (the options may have changed; `recovery_file` is set for a portable
// continuation); else the exit code after the refusal was printed (130 for a cancelled picker).
std::optional<int> continue_earlier_session(args::Args& a, bool interactive,
                                            std::optional<std::filesystem::path>& recovery_file);

}  // namespace dorv::main
