#pragma once
// The launch's model allowlist from its options: --allow-model, else --model, else the resolved
// selection's model.
#include <optional>
#include <string>
#include <vector>

#include "cli/args/args.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::openrouter_catalog {

std::vector<std::string> collect_requested_models(
    const args::Args& args, const std::optional<launch_plan::ResolvedModelSelection>& selection);

}  // namespace dorv::openrouter_catalog
