#include "main/settings_entry.hpp"

#include "cli/cli/setup_args.hpp"
#include "settings/config/command.hpp"
#include "settings/setup/setup.hpp"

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
  return setup::run_setup_wizard(flags);
}

}  // namespace dorv::settings_entry
