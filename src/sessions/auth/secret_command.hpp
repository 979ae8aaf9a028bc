#pragma once
// `dorv secret` and the `dorv-secret` program name: one masked request delivered straight to one
// destination, its preview (--dry-run), and the report of its outcome.
#include <optional>
#include <string>

#include "cli/cli/secret_args.hpp"
#include "sessions/secret_prompt/masked.hpp"

namespace dorv::auth {

// 0 stored, 3 cancelled, 1 failed; the preview returns 0.
int run_secret_prompt(const cli::Options& options);
std::string describe_secret_sink(const cli::Options& options);
// The provider vault sink that pask calls back with the value on standard input.
secret_prompt::PromptOutcome store_vault_secret_from_stdin(const cli::Options& options);
// The value when it is 1 byte to 1 MiB, without NUL and (unless multiline) without line breaks;
// otherwise the text is wiped and none is returned.
std::optional<std::string> check_secret_input(std::string text, bool multiline);
// The report's standard-error text for an outcome (empty for cancelled and stored).
std::string outcome_message(secret_prompt::PromptOutcome outcome);

}  // namespace dorv::auth

namespace dorv::auth {

// Runs `pask <word>` with this program's environment and standard streams and returns its exit
// code; 1 with the requirement message when no usable pask is there or the window is off.
int run_vault_tool_command(const char* word);

}  // namespace dorv::auth
