#pragma once
// The Codex slot the local gateway serves for a model name an agent CLI asks for.
#include <expected>
#include <optional>
#include <string>
#include "common/error.hpp"

#include "agents/command/model_label.hpp"

namespace dorv::codex_bridge {

// A name that is given, not blank and not a Claude name ("claude..." in any case) is resolved as
// a Codex slot model (its error's message on failure); anything else keeps the launch's default.
common::Result<command::builder::CodexModelChoice, std::string> choice_for_requested_model(
    const std::optional<std::string>& requested,
    const command::builder::CodexModelChoice& launch_default);

}  // namespace dorv::codex_bridge
