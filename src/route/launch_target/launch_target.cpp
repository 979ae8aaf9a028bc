#include "route/launch_target/launch_target.hpp"
#include "common/error.hpp"

namespace dorv::launch_target {

std::string_view LaunchTargetError::message() const {
  switch (code) {
    case 1:
      return "unsupported launch target: Codex provider cannot use the OpenCode harness";
    case 2:
      return "unsupported launch target: Claude provider cannot use the Codex harness";
    case 3:
      return "unsupported launch target: DeepSeek provider cannot use the Codex harness";
    case 4:
      return "unsupported launch target: Kimi provider cannot use the Codex harness";
    case 5:
      return "unsupported launch target: OpenRouter provider cannot use the Codex harness";
    case 9:
      return "unsupported launch target: Antigravity uses its own Google sign-in and cannot run "
             "another model provider; pass `--harness default` to use the provider's native "
             "harness";
    default:
      return "unsupported launch target: unified routing requires the Claude harness";
  }
}

common::Result<LaunchTarget, LaunchTargetError> resolve_launch_target(
    bool unified, std::optional<ModelProvider> provider, std::optional<HarnessChoice> harness,
    std::optional<ModelProvider> setting_provider, std::optional<HarnessChoice> setting_harness) {
  using H = HarnessChoice;
  using P = ModelProvider;
  using S = SettingSource;
  auto fail = [](std::uint8_t c) { return std::unexpected(LaunchTargetError{c}); };
  LaunchTarget t;
  if (unified) {
    t.routing_mode = RoutingMode::Unified;
    t.provider = provider.value_or(P::Claude);
    t.provider_source = provider ? S::Cli : S::BuiltInDefault;
    t.effective_harness = HarnessKind::Claude;
    if (!harness) {
      t.harness_source = S::BuiltInDefault;
      t.requested_harness = H::Default;
      return t;
    }
    switch (*harness) {
      case H::Default:
      case H::Claude:
        t.harness_source = S::Cli;
        t.requested_harness = *harness;
        return t;
      case H::Codex:
        return fail(6);
      case H::DeepSeek:
        return fail(7);
      case H::OpenCode:
        return fail(0);
      case H::Antigravity:
        return fail(8);
    }
  }
  t.routing_mode = RoutingMode::Direct;
  if (provider) {
    t.provider = *provider;
    t.provider_source = S::Cli;
  } else if (setting_provider) {
    t.provider = *setting_provider;
    t.provider_source = S::GlobalSetting;
  }
  H choice = H::Default;
  if (harness) {
    choice = *harness;
    t.harness_source = S::Cli;
  } else if (setting_harness) {
    choice = *setting_harness;
    t.harness_source = S::GlobalSetting;
  }
  t.requested_harness = choice;
  switch (choice) {
    case H::Default:
      t.effective_harness = t.provider == P::Codex ? HarnessKind::Codex : HarnessKind::Claude;
      break;
    case H::Claude:
      t.effective_harness = HarnessKind::Claude;
      break;
    case H::Codex:
      switch (t.provider) {
        case P::Codex:
          t.effective_harness = HarnessKind::Codex;
          break;
        case P::Claude:
          return fail(2);
        case P::DeepSeek:
          return fail(3);
        case P::Kimi:
          return fail(4);
        case P::OpenRouter:
          return fail(5);
      }
      break;
    case H::DeepSeek:
      t.effective_harness = HarnessKind::DeepSeek;
      break;
    case H::OpenCode:
      if (t.provider == P::Codex) return fail(1);
      t.effective_harness = HarnessKind::OpenCode;
      break;
    case H::Antigravity:
      if (provider) return fail(9);
      t.effective_harness = HarnessKind::Antigravity;
      break;
  }
  return t;
}

}  // namespace dorv::launch_target
