#pragma once
// The metered-provider policy read from the environment, and the questions a plain launch asks
// before it picks a harness by itself: does the command line leave the choice open, which
// credentials does the machine hold, which detected harness is the default.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/enums.hpp"
#include "core/launch_plan/launch_request.hpp"
#include "route/provider_auth/key_store.hpp"

namespace dorv::provider_auth {

using launch_plan::HarnessChoice;
using launch_plan::HarnessKind;

// Each value trimmed; unset, not valid Unicode or blank is absent.
struct MeteredPolicyInputs {
  std::optional<std::string> subscription_provider;  // DORV_SUBSCRIPTION_PROVIDER
  std::optional<std::string> selected_provider;      // DORV_PROVIDER
  std::optional<std::string> allow_metered;          // DORV_ALLOW_METERED
  std::optional<std::string> metered_providers;      // DORV_METERED_PROVIDER
};
MeteredPolicyInputs read_metered_policy_inputs();

struct MeteredPolicy {
  std::vector<ModelProvider> metered_providers;
  std::optional<ModelProvider> metered_provider;  // the single entry, if exactly one
  std::optional<ModelProvider> selected_provider;
  std::optional<ModelProvider> subscription_provider;
  std::optional<std::string> note;  // printed as a note, without the prefix
  bool subscription_defaulted() const { return !subscription_provider; }
};

// "claude" (alias "native"), "codex", "deepseek", "kimi", "openrouter", any ASCII case.
std::optional<ModelProvider> parse_provider_word(std::string_view word);

// DORV_METERED_PROVIDER's list: comma-separated, each piece trimmed, empty pieces skipped,
// duplicates kept; the first unknown name is the error.
common::Result<std::vector<ModelProvider>, MeteredPolicyError> parse_metered_providers(
    std::string_view value);
// "NAME=value" for each override that is set, in the order given.
std::vector<std::string> set_override_texts(
    std::initializer_list<std::pair<std::string_view, const std::optional<std::string>*>> pairs);

common::Result<MeteredPolicy, MeteredPolicyError> evaluate_metered_policy(
    const MeteredPolicyInputs& in);
common::Result<MeteredPolicy, MeteredPolicyError> resolve_provider_policy();
// Read and evaluated now: codex is among the metered providers (an evaluation error is false).
bool codex_metered_allowed();
// True for deepseek, kimi and openrouter without reading anything; for claude and codex whether
// the policy read now lists it (false on error).
bool metered_allowed_for(ModelProvider provider);

// Credential status of one harness: present, none, or unknown (the probe failed or was not run).
enum class CredentialStatus : std::uint8_t { Present = 0, None = 1, Unknown = 2 };
struct HarnessCredentialScan {
  CredentialStatus deepseek = CredentialStatus::None;
  CredentialStatus claude = CredentialStatus::Unknown;
  CredentialStatus codex = CredentialStatus::Unknown;
};

// Nothing on the command line chooses provider, model, route, harness, session or mode.
bool is_bare_launch(const launch_plan::RouteRequest& a, bool stdin_tty, bool stderr_tty,
                    std::optional<HarnessChoice> saved_harness);
bool can_auto_select_harness(const launch_plan::RouteRequest& a, std::optional<HarnessChoice> saved_harness);
HarnessCredentialScan detect_harness_credentials();

// A short probe of an installed CLI: its exit code and standard output, or none when it did not
// start, ran past 3 s, or wrote more than 8192 bytes (it is killed then).
struct ProbeResult {
  std::int32_t code = 0;
  std::string output;
};
std::optional<ProbeResult> run_probe_command(const std::vector<std::string>& argv);
bool should_auto_select_harness(const launch_plan::RouteRequest& a, std::optional<HarnessChoice> saved_harness,
                                const HarnessCredentialScan& scan);

struct DetectedPick {
  enum class Count : std::uint8_t { None, One, Several } count = Count::None;
  std::optional<HarnessKind> harness;  // the one, or the default among several
};
DetectedPick pick_detected_harness(const std::vector<HarnessKind>& detected,
                                   std::optional<HarnessKind> preferred);

}  // namespace dorv::provider_auth
