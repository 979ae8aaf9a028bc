#pragma once
// The launch's model allowlist from its options: --allow-model, else --model, else the resolved
// selection's model.
#include <optional>
#include <string>
#include <vector>

#include "core/launch_plan/records.hpp"

namespace dorv::openrouter_catalog {

std::vector<std::string> collect_requested_models(
    const std::optional<std::string>& model, const std::vector<std::string>& allow_model,
    const std::optional<launch_plan::ResolvedModelSelection>& selection);

}  // namespace dorv::openrouter_catalog
