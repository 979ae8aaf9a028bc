#pragma once
// Small decisions about the user's terminal taken before an agent starts: whether it shows UTF-8,
// the one-time mintty warning, whether a Sixel header may be drawn, and a one-line description.
#include <optional>
#include <string>

#include "core/launch_plan/enums.hpp"
#include "ravelproc/terminal_caps.hpp"

namespace dorv::runner {

struct GraphicsDecision {
  std::string message;
  bool enabled = false;
  bool forced = false;
};

bool console_supports_utf8();
void warn_mintty_without_console();
GraphicsDecision decide_graphics(launch_plan::GraphicsMode mode,
                                 const std::optional<ravelproc::pty::TerminalCapabilities>& caps);
std::string describe_terminal(const std::optional<ravelproc::pty::TerminalCapabilities>& caps);

}  // namespace dorv::runner
