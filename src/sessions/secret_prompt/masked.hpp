#pragma once
// The masked request for one credential: the pinned vault tool `pask` shows the masked window and
// delivers the value to its destination itself, so the value never passes through this program's
// command line or output. Tests and CI switch the window off.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli/secret_args.hpp"

namespace dorv::secret_prompt {

// The result of one acquisition (its code is what the secret command reports).
enum class PromptOutcome : std::uint8_t {
  Cancelled = 0,
  Unavailable = 1,
  NotInstalled = 2,
  InvalidValue = 3,
  DeliveryFailed = 4,
  FormatMismatch = 5,
  TimedOut = 6,
  Stored = 8,
};

// DORV_TEST_NO_SECRET_UI, DORV_INTEGRATION_TESTS or PYTEST_CURRENT_TEST is set (any value).
bool secret_ui_disabled();
// DORV_SECRET_PROMPT_TIMEOUT_SECS as whole seconds (white space and a leading "+" allowed); 300
// when unset, not a number or 0.
std::chrono::seconds prompt_timeout();
std::chrono::seconds parse_prompt_timeout(std::optional<std::string> value);

// The argument list after the program for one request (exposed for tests). `own_exe` is the
// program's own path for a vault destination; `under_secret_name` when it runs as dorv-secret.
std::optional<std::vector<std::string>> pask_arguments(
    const cli::Options& options, const std::optional<std::filesystem::path>& own_exe,
    bool under_secret_name, bool elevation_supported);

// Runs `pask request ...` and waits for it up to the deadline: 0 gives Stored, 3 Cancelled, any
// other exit DeliveryFailed; the deadline kills it (TimedOut); no usable tool, a disabled window
// or a tool that cannot start give Unavailable.
PromptOutcome run_masked_prompt(const cli::Options& options);

// The terminal form: `prompt` on the controlling terminal with echo off; the line typed, or none
// when there is no terminal.
std::optional<std::string> read_masked_line_from_terminal(const std::string& prompt);

}  // namespace dorv::secret_prompt
