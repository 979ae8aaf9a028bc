/*
 * Maps a format name, in any letter case, to its enumerator; unrecognised text, including empty
 * text, selects Auto instead of failing.
 */
#include "core/hook_format.hpp"

#include "common/ascii.hpp"

namespace dorv::hook_format {

block_bad_cmd::HookFormat parse_hook_format(std::string_view text) {
  using block_bad_cmd::HookFormat;
  if (common::ascii::iequals(text, "claude")) return HookFormat::Claude;
  if (common::ascii::iequals(text, "agy") || common::ascii::iequals(text, "antigravity"))
    return HookFormat::Antigravity;
  return HookFormat::Auto;
}

}  // namespace dorv::hook_format
