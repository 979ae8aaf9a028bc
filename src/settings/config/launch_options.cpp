// The parts of the config module that need the root command line: the help text of `dorv config`
// and the launch's Quorix personality context.
#include <string>

#include "cli/args/args.hpp"

namespace dorv::config {

std::string config_help_text() {
  auto root = args::root_command();
  if (const auto* sub = root.find_subcommand("config")) return sub->render_help();
  return {};
}

}  // namespace dorv::config

#include <filesystem>

#include "common/error.hpp"
#include "core/settings/names.hpp"
#include "settings/config/command.hpp"

namespace dorv::config {

common::Result<std::optional<std::string>> launch_personality_context(
    settings::HarnessKind backend) {
  bool eligible =
      backend == settings::HarnessKind::Claude || backend == settings::HarnessKind::Codex;
  if (!eligible) return std::optional<std::string>();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return common::fail(ec.message());
  return context_quorix_enabled(true, cwd);
}

}  // namespace dorv::config
