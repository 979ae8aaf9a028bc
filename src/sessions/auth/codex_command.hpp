#pragma once
// The command surface of dorv's own ChatGPT subscription login: login, status and logout of
// `dorv auth … codex` and the deprecated `dorv codex-auth`.
#include <cstdio>
#include <string>

#include "cli/cli/auth_args.hpp"

namespace dorv::auth {

// The exit code: 0 done (or logged in), 1 not logged in or a refresh needed, 2 failed.
int run_codex_auth(const cli::CodexAuthCommand& command, std::FILE* out = stdout);
// "dorv auth {action} codex" with the flags given.
std::string codex_auth_equivalent(const cli::CodexAuthCommand& command);

}  // namespace dorv::auth
