#include "route/provider_auth/key_store.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/log.hpp"

namespace dorv::provider_auth {
namespace {

constexpr std::string_view kHint =
    "metered access needs both DORV_ALLOW_METERED=1 and DORV_METERED_PROVIDER=<provider> matching "
    "DORV_PROVIDER";

std::string_view name(ModelProvider p) {
  return launch_plan::enum_name(p);
}

}  // namespace

std::optional<std::string_view> provider_key_variable(std::string_view service,
                                                      std::string_view account) {
  if (account != "api-key-v1") return std::nullopt;
  if (service == "dorv.deepseek") return "DEEPSEEK_API_KEY";
  if (service == "dorv.kimi") return "KIMI_API_KEY";
  if (service == "dorv.openrouter") return "OPENROUTER_API_KEY";
  return std::nullopt;
}

std::string MeteredPolicyError::message() const {
  using K = Kind;
  switch (kind_) {
    case K::UnknownProvider:
      return fmt::format(
          "{}={} is not a known provider; use claude (alias native), codex, deepseek, kimi or "
          "openrouter",
          a_, b_);
    case K::MeteredProviderWithoutAllow:
      return fmt::format(
          "DORV_METERED_PROVIDER={} is set without DORV_ALLOW_METERED=1: {}. Set "
          "DORV_ALLOW_METERED=1 to acknowledge pay-per-token billing, or unset "
          "DORV_METERED_PROVIDER",
          a_, kHint);
    case K::AllowWithoutProvider:
      return fmt::format(
          "DORV_ALLOW_METERED=1 is set without DORV_METERED_PROVIDER: {}. Name the provider you "
          "accept paying for, or unset DORV_ALLOW_METERED",
          kHint);
    case K::ProviderMismatch:
      return fmt::format(
          "DORV_METERED_PROVIDER={} disagrees with DORV_PROVIDER={}: {}. Make them the same "
          "provider",
          a_, b_, kHint);
    case K::SubscriptionContradiction:
      return fmt::format(
          "contradiction: DORV_ALLOW_METERED / DORV_METERED_PROVIDER are set while "
          "DORV_PROVIDER={} is a subscription provider. Unset the metered overrides, or select "
          "the metered provider you meant",
          a_);
    case K::InvalidAllowValue:
      return fmt::format("DORV_ALLOW_METERED={} is not valid; the only accepted value is 1", a_);
    case K::CommandLineContradiction:
      return fmt::format(
          "contradiction: the command line selects provider {} but DORV_PROVIDER={}. Drop one of "
          "them",
          a_, b_);
    case K::FailoverNeedsMetered:
      break;
  }
  return "--failover-allow-metered descends onto pay-per-token rungs and needs "
         "DORV_ALLOW_METERED=1 and DORV_METERED_PROVIDER=<provider> as well";
}

std::string metered_warning(MeteredBanner banner, ModelProvider provider) {
  // Every line is its own message; the block is written at once so nothing splits it.
  auto line = [](std::string_view text) {
    return common::log::format_line(common::log::Level::plain, text);
  };
  std::string out =
      line(fmt::format("WARNING: METERED PROVIDER IN USE: {}", name(provider))) +
      line("WARNING: this launch uses pay-per-token API billing, not your subscription.");
  switch (banner) {
    case MeteredBanner::Environment:
      out +=
          line(fmt::format("WARNING: enabled by DORV_ALLOW_METERED=1 and DORV_METERED_PROVIDER={}.",
                           name(provider)));
      out += line("WARNING: unset both (and DORV_PROVIDER) to return to your subscription.");
      break;
    case MeteredBanner::Explicit:
      out += line(fmt::format("WARNING: selected explicitly with --{}.", name(provider)));
      break;
    case MeteredBanner::Configuration:
      out += line(
          "WARNING: selected by your configuration (saved setting, --model or DORV_PROVIDER).");
      break;
  }
  return out;
}

bool metered_provider_enabled(std::span<const ModelProvider> enabled, ModelProvider provider) {
  return std::find(enabled.begin(), enabled.end(), provider) != enabled.end();
}

std::string metered_banners(const MeteredBannerInputs& in, std::span<const ModelProvider> enabled) {
  if (in.antigravity) return {};
  if (in.failover_allow_metered && enabled.empty()) return {};
  if (in.unified && !enabled.empty()) {
    std::string out;
    for (auto p : enabled) out += metered_warning(MeteredBanner::Environment, p);
    return out;
  }
  using P = ModelProvider;
  if (in.provider == P::DeepSeek || in.provider == P::Kimi || in.provider == P::OpenRouter)
    return metered_warning(in.command_line_provider == in.provider ? MeteredBanner::Explicit
                                                                   : MeteredBanner::Configuration,
                           in.provider);
  if (metered_provider_enabled(enabled, in.provider) &&
      (in.provider == P::Claude || in.claude_harness))
    return metered_warning(MeteredBanner::Environment, in.provider);
  return {};
}

}  // namespace dorv::provider_auth
