#pragma once
// The hook's answer dialect as the hook aliases and a stray payload's arguments name it.
#include <string_view>

#include "core/block_bad_cmd/hook_invocation.hpp"

namespace dorv::hook_format {

// "claude" gives Claude, "agy" or "antigravity" Antigravity, anything else Auto (ASCII case
// ignored).
block_bad_cmd::HookFormat parse_hook_format(std::string_view text);

}  // namespace dorv::hook_format
