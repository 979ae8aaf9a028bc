#pragma once
// The API-key providers at work: the masked key prompt, the login, status and logout actions of
// `dorv auth` and `dorv deepseek-auth`, the check a launch makes before it starts the agent, and
// the `dorv auth` front itself with its secret-free status rows.
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "cli/cli/auth_args.hpp"
#include "route/provider_auth/api_keys.hpp"

namespace dorv::auth {

enum class ApiKeyAction { Login, Status, Logout };

// Exit code 0, 1 (status: not configured) or 2. Texts and JSON go to `out`.
int run_for(const provider_auth::KeyProvider& p, ApiKeyAction action, bool json,
            std::FILE* out = stdout);

struct KeyNotConfigured {};
struct KeyStoreUnusable {
  std::string error;
};
struct KeyEntryCancelled {};
struct KeyReady {};
using ProviderKeyOutcome =
    std::variant<KeyNotConfigured, KeyStoreUnusable, KeyEntryCancelled, provider_auth::KeyMalformed,
                 provider_auth::KeyRefused, KeyReady>;

// The launch check: a key found anywhere is assessed; with none and `interactive`, the user is
// asked and a key the provider accepts (or cannot be asked about) is stored.
ProviderKeyOutcome ensure_provider_key(const provider_auth::KeyProvider& p, bool interactive);
// The launch's own words for an outcome other than ready.
std::string describe_key_outcome(const provider_auth::KeyProvider& p,
                                 const ProviderKeyOutcome& outcome);

// `dorv auth`; `action` none prints the usage.
int run_auth(const std::optional<cli::AuthCommand>& action, std::FILE* out = stdout);
// `dorv deepseek-auth`: the notice naming the `dorv auth` equivalent, then the DeepSeek work.
std::string deepseek_auth_equivalent(const cli::ProviderAuthCommand& command);
int run_deepseek_auth(const cli::ProviderAuthCommand& command, std::FILE* out = stdout);

}  // namespace dorv::auth
