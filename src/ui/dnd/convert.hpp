#pragma once
// Dropped or pasted file paths as the agent should receive them: a plain host path.
#include <string>
#include <string_view>

namespace dorv::dnd {

// "file:///tmp/a%20b.png" gives "/tmp/a b.png"; a quoted or PowerShell-call form ("& 'x'")
// loses its quoting; anything else is returned trimmed.
std::string convert_dropped_paths(std::string_view text);

}  // namespace dorv::dnd
