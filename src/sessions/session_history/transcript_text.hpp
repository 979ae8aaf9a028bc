#pragma once
// The text one content block of an agent transcript message contributes to the session history.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dorv::session_history::transcript {

// "text" blocks give their text, "tool_use" "[used tool NAME]", "tool_result" "[tool result
// omitted]"; anything else gives none and is left out of the joined text.
std::optional<std::string> content_block_text(const nlohmann::json& block);

}  // namespace dorv::session_history::transcript
