#pragma once
// The key variable a provider key store knows besides its vault entry, and the metered-provider
// vocabulary shared by the policy, the entry code and the credential status output.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/launch_plan/enums.hpp"

namespace dorv::provider_auth {

using launch_plan::ModelProvider;

// DEEPSEEK_API_KEY, KIMI_API_KEY or OPENROUTER_API_KEY for the three API-key vault entries
// (service and account compared exactly); none for any other pair.
std::optional<std::string_view> provider_key_variable(std::string_view service,
                                                      std::string_view account);

class MeteredPolicyError {
 public:
  enum class Kind : std::uint8_t {
    UnknownProvider,
    MeteredProviderWithoutAllow,
    AllowWithoutProvider,
    ProviderMismatch,
    SubscriptionContradiction,
    InvalidAllowValue,
    CommandLineContradiction,
    FailoverNeedsMetered,
  };
  MeteredPolicyError(Kind kind, std::string a = {}, std::string b = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string a_, b_;
};

enum class MeteredBanner : std::uint8_t { Environment, Explicit, Configuration };
// The banner's lines, each ending in a line feed.
std::string metered_warning(MeteredBanner banner, ModelProvider provider);
bool metered_provider_enabled(std::span<const ModelProvider> enabled, ModelProvider provider);

struct MeteredBannerInputs {
  ModelProvider provider;
  bool unified = false;
  bool antigravity = false;
  bool claude_harness = true;
  bool failover_allow_metered = false;
  std::optional<ModelProvider> command_line_provider;
};
// The banners a launch prints (empty when none), as one block.
std::string metered_banners(const MeteredBannerInputs& in, std::span<const ModelProvider> enabled);

// Display names of the credential store's status kinds, in order.
inline constexpr std::string_view kStoredKeyStatusNames[] = {"Unavailable", "Malformed",
                                                             "InsecureFile", "CleanupFailed"};

}  // namespace dorv::provider_auth
