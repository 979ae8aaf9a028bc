#pragma once
// The launch's checkout presence (and, for fix, do and grind, its claim), and the `claim`
// command that looks at and manages the claim of a checkout.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/args/args.hpp"
#include "cli/cli/session_args.hpp"
#include "common/error.hpp"
#include "runner/checkout_presence/client.hpp"
#include "runner/runner/daemon_port.hpp"

namespace dorv::main {

struct CheckoutStep {
  std::unique_ptr<checkout_presence::CheckoutPresence> presence;
  // DORV_CHECKOUT_SESSION_ID (and DORV_DAEMON_STATE_DIR) for the agent's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};
// After the daemon step: presence for every launch in a checkout, the claim for fix, do and
// grind. The error is the exit code after its message was printed.
common::Result<CheckoutStep, int> claim_checkout_for_launch(const args::Args& a, bool daemon_needed,
                                                            std::atomic<bool>& interrupt,
                                                            const runner::DaemonPort& daemon);

// `dorv claim ...`; the answer of a `release` question is read from `answer_in`.
int run_claim_command(const cli::ClaimCommand& command, std::FILE* answer_in = stdin);

}  // namespace dorv::main
