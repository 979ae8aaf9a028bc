/*
 * Runs the gateway as a foreground service for outside clients. The run function first collects
 * and checks every credential, refusing with exit code 2 on the first problem, so nothing listens
 * until all of them are in hand. It then moves the keys into a gateway configuration, opens the
 * listener with the client token, starts the gateway and polls the interrupt flag until shutdown.
 * The two token functions share one credential store entry: one only looks a token up, the other
 * also creates it.
 */
#include "gateway/serve_command.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/credential_store/store.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "route/codex_credentials/credentials.hpp"
#include "route/provider_auth/api_keys.hpp"

namespace dorv::serve_command {
namespace {

using launch_plan::ModelProvider;

constexpr std::string_view kTokenVariable = "DORV_SERVE_CLIENT_TOKEN";

// White space alone counts as no value, so a variable exported as empty or as a few spaces is
// treated as unset. Callers use this only as a test and keep the original, untrimmed text.
bool blank(std::string_view text) {
  return common::utf8::trim_white_space(text).empty();
}

// The one key the Messages API is reached with for every client.
class FixedClaudeKey : public codex_bridge::ClaudeCredentialSource {
 public:
  explicit FixedClaudeKey(std::string key) : key_(std::move(key)) {}
  common::Result<codex_bridge::ClaudeCredential> credential() override {
    return codex_bridge::ClaudeCredential{false, key_};
  }

 private:
  std::string key_;
};

// A provider's stored key (its variable as the fallback); `missing` when there is none.
common::Result<std::string> provider_key(ModelProvider provider) {
  const auto* p = provider_auth::key_provider(provider);
  if (!p) return common::fail("unknown provider");
  auto read = credential_store::read(provider_auth::open_api_key_store(*p));
  if (!read) return common::fail(read.error().message());
  // The read has two layers: the outer result fails when the store cannot be read, the inner
  // optional is empty when it holds no key. Hence the double dereference, which is valid only
  // after both checks.
  if (!*read || blank(**read)) {
    // The word "missing" in this text matters: run_serve searches for it to pick its own
    // OpenRouter message.
    return common::fail(std::string(p->display_name) + " credentials are missing; run `" +
                        std::string(p->login_hint) + "`");
  }
  return std::move(**read);
}

// Returns the exit code so that a caller can write `return refuse(...)`. The length is passed to
// the format because a string_view need not end in a NUL.
int refuse(std::string_view message) {
  std::fprintf(stderr, "dorv serve: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

}  // namespace

common::Result<std::string> resolve_client_token() {
  const auto store = credential_store::open("dorv-serve", "client-token");
  // The variable is tested before the store is read, so a failing read does not stop a run that
  // has its token in the environment.
  if (auto env = common::env::get(kTokenVariable); env && !blank(*env)) return *env;
  auto stored = credential_store::read(store);
  if (!stored) return common::fail(stored.error().message());
  if (*stored && !blank(**stored)) return std::move(**stored);
  return common::fail(
      "set DORV_SERVE_CLIENT_TOKEN to a random client token, or run `dorv install quorix "
      "--configure-only` to store one");
}

common::Result<std::string> load_or_create_client_token() {
  const auto store = credential_store::open("dorv-serve", "client-token");
  auto stored = credential_store::read(store);
  if (!stored) return common::fail(stored.error().message());
  // An existing token is kept, so clients already set up with it go on working. The environment
  // variable is not consulted here.
  if (*stored && !blank(**stored)) return std::move(**stored);
  auto token = codex_bridge::random_token(32);
  if (!token) return common::fail("OS CSPRNG unavailable: " + token.error().cause);
  // A token that could not be stored is not returned, since the next run could not find it again.
  if (auto w = credential_store::write(store, *token); !w) return common::fail(w.error().message());
  return std::move(*token);
}

int run_serve(const ServeFlags& f, const std::atomic<bool>& interrupt) {
  std::optional<std::string> claude_key;
  if (f.claude) {
    auto key = common::env::get("ANTHROPIC_API_KEY");
    if (!key || blank(*key)) return refuse("Claude credentials are missing; set ANTHROPIC_API_KEY");
    // Accepts printable ASCII without the space, 33 to 126. A key pasted with a trailing newline
    // (10) is refused here. The unsigned type makes bytes from 128 up compare as large numbers
    // rather than negative ones.
    for (unsigned char c : *key) {
      if (c < 33 || c > 126) return refuse("Claude credential is malformed");
    }
    claude_key = std::move(*key);
  }
  if (!f.claude && !f.codex && !f.openrouter && !f.deepseek && !f.kimi) {
    return refuse("select at least one of --claude, --codex, --openrouter, --deepseek, --kimi");
  }
  if (f.codex) {
    const auto status = codex_credentials::probe_bridge_credential();
    if (status != codex_credentials::BridgeCredentialStatus::Usable) {
      return refuse(codex_credentials::launch_refusal_message(status));
    }
  }
  auto token = resolve_client_token();
  if (!token) return refuse(token.error().message());
  std::vector<std::pair<std::uint8_t, std::string>> keys;
  const struct {
    bool wanted;
    ModelProvider provider;
    std::uint8_t route;
  } providers[] = {{f.openrouter, ModelProvider::OpenRouter, codex_bridge::kRouteOpenRouter},
                   {f.deepseek, ModelProvider::DeepSeek, codex_bridge::kRouteDeepSeek},
                   {f.kimi, ModelProvider::Kimi, codex_bridge::kRouteKimi}};
  for (const auto& p : providers) {
    if (!p.wanted) continue;
    // DeepSeek and Kimi keys come through the gateway's closed per-provider lookup.
    common::Result<std::string> key =
        p.provider == ModelProvider::OpenRouter ? provider_key(p.provider) : [&] {
          auto k = provider_auth::load_gateway_key(p.provider);
          return k ? common::Result<std::string>(std::move(*k)) : common::fail(k.error().message());
        }();
    // An OpenRouter error that mentions "missing" is replaced by a fixed login hint; other errors
    // pass through unchanged.
    if (!key) {
      if (p.provider == ModelProvider::OpenRouter &&
          key.error().text.find("missing") != std::string::npos)
        return refuse("OpenRouter credentials are missing; run `dorv auth login openrouter`");
      return refuse(key.error().message());
    }
    keys.emplace_back(p.route, std::move(*key));
  }
  // A client token equal to a provider key would hand that key to every client. The comparison has
  // to come before the keys are moved into the configuration below, which leaves these strings
  // unspecified.
  bool clash = claude_key && *claude_key == *token;
  for (const auto& [route, key] : keys) clash = clash || key == *token;
  if (f.codex) {
    if (auto openai = common::env::get("OPENAI_API_KEY")) clash = clash || *openai == *token;
  }
  if (clash) return refuse("client token must differ from provider credentials");

  auto config = codex_bridge::new_unified_config(std::nullopt, f.codex);
  for (auto& [route, key] : keys) {
    config = codex_bridge::add_api_key_upstream(std::move(config), route, std::move(key));
  }
  // Base address variables are applied once the upstreams are present, and the Messages address
  // last, so DORV_ANTHROPIC_API_BASE wins over whatever was set before it.
  codex_bridge::apply_api_base_variables(config);
  if (auto moved = common::env::get_nonempty("DORV_ANTHROPIC_API_BASE")) {
    config.messages_base_url = *moved;
  }
  auto options =
      codex_bridge::set_unified_upstreams(codex_bridge::new_gateway_options(), std::move(config));
  // Several outside clients, each with a few requests in flight.
  options.connection_limit = 64;
  if (claude_key) {
    options = codex_bridge::set_claude_credential_source(
        std::move(options), std::make_shared<FixedClaudeKey>(std::move(*claude_key)));
  }
  auto listener = codex_bridge::set_serve_listener(std::move(options), f.port, std::move(*token));
  if (!listener) return refuse(listener.error().message());
  auto gateway = codex_bridge::start_gateway(std::move(*listener));
  if (!gateway) return refuse(gateway.error().message());

  // Printed only once the gateway has started, and flushed at once: standard output to a pipe is
  // block buffered, and the loop below would hold the line back until exit. The 50 ms sleep bounds
  // how long an interrupt goes unnoticed.
  std::fprintf(stdout, "dorv serve listening at %s\n", (*gateway)->base_url().c_str());
  (void)std::fflush(stdout);
  while (!interrupt.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (auto stopped = (*gateway)->shutdown(); !stopped) {
    std::fprintf(stderr, "dorv serve: %s\n", stopped.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace dorv::serve_command
