#include "preference/harness_name.hpp"

namespace dorv::settings {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<SetupChoice> parse_harness_name(std::string_view text) {
  if (iequals_ascii(text, "agy") || iequals_ascii(text, "antigravity")) {
    return SetupChoice::Antigravity;
  }
  if (iequals_ascii(text, "claude")) return SetupChoice::Claude;
  if (iequals_ascii(text, "codex")) return SetupChoice::Codex;
  if (iequals_ascii(text, "openrouter")) return SetupChoice::Openrouter;
  // deepseek and kimi are provider kinds too, but setup cannot configure them from this option.
  return std::nullopt;
}

}  // namespace dorv::settings
