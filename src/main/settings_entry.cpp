#include "main/settings_entry.hpp"

#include "cli/cli/setup_args.hpp"
#include "install/self_install/installer.hpp"
#include "settings/config/command.hpp"
#include "settings/setup/setup.hpp"
#include "shims/shim_main/registry.hpp"
#include "shims/shim_main/session_env.hpp"

namespace dorv::settings_entry {

int run_config_record(const std::any& record, bool dry_run) {
  std::optional<cli::ConfigCommand> command;
  if (const auto* c = std::any_cast<cli::ConfigCommand>(&record)) command = *c;
  return config::dispatch_config_command(dry_run, command);
}

int run_setup_record(const std::any& record) {
  cli::SetupArgs args;
  if (const auto* a = std::any_cast<cli::SetupArgs>(&record)) args = *a;
  if (args.check) return setup::report_setup_status();
  setup::SetupFlags flags;
  flags.dry_run = args.dry_run;
  flags.yes = args.yes;
  flags.write_profile = args.write_profile;
  flags.import_quorix = args.import_quorix;
  flags.provider = args.provider;
  setup::SetupServices services;
  services.installer = self_install::transaction::installer_services();
  services.alias_names = [] {
    return shim_main::registry::folder_aliases(shim_main::registry::Folder::shims);
  };
  services.install_aliases =
      [](const std::filesystem::path& home,
         const std::filesystem::path& folder) -> common::Result<std::size_t> {
    auto installed = shim_main::session_env::install_python_shims(home, folder);
    if (!installed) return common::fail(installed.error().message());
    return *installed;
  };
  return setup::run_setup_wizard(flags, services);
}

}  // namespace dorv::settings_entry
