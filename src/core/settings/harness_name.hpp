#pragma once
// The setup command's provider name (`dorv setup --provider NAME`).
#include <optional>
#include <string_view>

namespace dorv::settings {

// The agent set-up choice: the provider kinds in their order, then antigravity.
enum class SetupChoice { Claude, Codex, Deepseek, Kimi, Openrouter, Antigravity };

// "agy"/"antigravity" (any case) give antigravity; "claude", "codex" and "openrouter" (any case)
// give their provider. Everything else, also "deepseek", "kimi" and names with blanks, gives none.
std::optional<SetupChoice> parse_harness_name(std::string_view text);

}  // namespace dorv::settings
