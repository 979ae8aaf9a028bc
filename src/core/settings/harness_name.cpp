#include "core/settings/harness_name.hpp"
#include "common/ascii.hpp"

namespace dorv::settings {
namespace {}  // namespace

std::optional<SetupChoice> parse_harness_name(std::string_view text) {
  if (common::ascii::iequals(text, "agy") || common::ascii::iequals(text, "antigravity")) {
    return SetupChoice::Antigravity;
  }
  if (common::ascii::iequals(text, "claude")) return SetupChoice::Claude;
  if (common::ascii::iequals(text, "codex")) return SetupChoice::Codex;
  if (common::ascii::iequals(text, "openrouter")) return SetupChoice::Openrouter;
  // deepseek and kimi are provider kinds too, but setup cannot configure them from this option.
  return std::nullopt;
}

}  // namespace dorv::settings
