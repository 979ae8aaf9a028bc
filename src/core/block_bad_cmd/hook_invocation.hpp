#pragma once
// One invocation of the hook command: the event and the answer dialect asked for.
#include <cstdint>
#include <string>

namespace dorv::block_bad_cmd {

enum class HookFormat : std::uint8_t { Auto = 0, Claude = 1, Antigravity = 2 };

struct HookInvocation {
  std::string event = "PreToolUse";
  bool event_given = false;  // an explicit non-empty --event
  HookFormat format = HookFormat::Auto;
};

}  // namespace dorv::block_bad_cmd
