#pragma once
// The user's terminal as the JSON record that travels from a launch to its session worker: keys
// is_tty, term, terminal_program, graphics (protocols, preferred), always all written.
#include <string>
#include <string_view>

#include "ravelproc/terminal_caps.hpp"
#include "strict_json/reader.hpp"

namespace dorv::terminal_capabilities {

std::string to_json_text(const ravelproc::pty::TerminalCapabilities& caps);
strict_json::Result<ravelproc::pty::TerminalCapabilities> from_json_text(std::string_view text);

strict_json::Status read_json(strict_json::Reader& r, ravelproc::pty::TerminalCapabilities& out);

}  // namespace dorv::terminal_capabilities
