#pragma once
// The Codex slot the local gateway serves for a model name an agent CLI asks for.
#include <expected>
#include <optional>
#include <string>
#include "common/error.hpp"

#include "agents/codex_model/model_label.hpp"

namespace dorv::codex_bridge {

// A name that is given, not blank and not a Claude name ("claude..." in any case) is resolved as
// a Codex slot model (its error's message on failure); anything else keeps the launch's default.
common::Result<codex_model::CodexModelChoice> choice_for_requested_model(
    const std::optional<std::string>& requested,
    const codex_model::CodexModelChoice& launch_default);

}  // namespace dorv::codex_bridge
