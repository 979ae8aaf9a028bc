// The help text of `dorv config`, rendered from the root command definition. Kept in its own unit:
// the root definition's headers and the config record's headers cannot share one unit yet.
#include <string>

#include "args/args.hpp"

namespace dorv::config {

std::string config_help_text() {
  auto root = args::root_command();
  if (const auto* sub = root.find_subcommand("config")) return sub->render_help();
  return {};
}

}  // namespace dorv::config
