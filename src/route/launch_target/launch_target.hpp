#pragma once
// Which provider serves a launch, which harness runs it, whether it goes through the unified
// gateway, and where each choice came from; or the refusal of an impossible combination.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include "common/error.hpp"

#include "core/launch_plan/enums.hpp"

namespace dorv::launch_target {

using launch_plan::HarnessChoice;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;
using launch_plan::RoutingMode;
using launch_plan::SettingSource;

struct LaunchTarget {
  RoutingMode routing_mode = RoutingMode::Direct;
  ModelProvider provider = ModelProvider::Claude;
  SettingSource provider_source = SettingSource::BuiltInDefault;
  HarnessKind effective_harness = HarnessKind::Claude;
  SettingSource harness_source = SettingSource::BuiltInDefault;
  HarnessChoice requested_harness = HarnessChoice::Default;
  friend bool operator==(const LaunchTarget&, const LaunchTarget&) = default;
};

struct LaunchTargetError {
  std::uint8_t code = 0;  // 0 to 9
  std::string_view message() const;
};

common::Result<LaunchTarget, LaunchTargetError> resolve_launch_target(
    bool unified, std::optional<ModelProvider> provider, std::optional<HarnessChoice> harness,
    std::optional<ModelProvider> setting_provider, std::optional<HarnessChoice> setting_harness);

}  // namespace dorv::launch_target
