#pragma once
// The web-terminal preference and the relaunch of a backend launch inside the desktop companion
// window kept next to the executable.
#include <optional>
#include <string>
#include <vector>

#include "main/main/terminal_wrappers.hpp"

namespace dorv::main {

struct WebTermRequest {
  bool web_term = false;                    // --web-term
  std::optional<std::string> set_web_term;  // --set-web-term: "on" or "off"
  bool names_subcommand = false;
  std::vector<std::string> args;  // the invocation, program name first
};

// The companion's arguments: "--", this executable, the invocation without its own name and the
// web-terminal options.
std::vector<std::string> web_terminal_args(const std::vector<std::string>& args,
                                           const std::string& exe);
WrapperResult run_web_terminal(const WebTermRequest& request);

}  // namespace dorv::main
