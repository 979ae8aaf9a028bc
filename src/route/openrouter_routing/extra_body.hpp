#pragma once
// A direct OpenRouter route carries its provider routing to Claude Code inside the extra request
// body the harness merges into every request (CLAUDE_CODE_EXTRA_BODY).
#include <expected>
#include <optional>
#include <string>
#include "common/error.hpp"

#include "core/launch_plan/records.hpp"

namespace dorv::openrouter_routing {

// The variable's new value: the current object (or an empty one) with `provider` set to the
// routing, other members kept in order; an error when the current value is not a JSON object.
common::Result<std::string> extra_body_with_provider(const std::optional<std::string>& current,
                                                     const launch_plan::ProviderRouting& routing);

}  // namespace dorv::openrouter_routing
