#pragma once
// The handlers of `config` and `setup`, taking the parsed records as the command line hands them
// over (std::any), so the handler chain needs none of the record headers.
#include <any>

namespace dorv::settings_entry {

// `config`: an empty record means `dorv config` alone (help).
int run_config_record(const std::any& record, bool dry_run);
// `setup` (without a product): `--check` or the wizard.
int run_setup_record(const std::any& record);

}  // namespace dorv::settings_entry
