#pragma once
// The Antigravity harness: which dorv options combine with native `agy` options, the `agy`
// command line, and the direct actions (doctor, install, native management commands).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/args/args.hpp"

namespace dorv::antigravity_cli {

// The refusal text, or nothing when the options may launch.
std::optional<std::string> validate_launch_options(const args::Args& a);
std::vector<std::string> build_agy_args(const args::Args& a, const std::filesystem::path& agy);
bool is_subcommand_word(std::string_view word);
// An option written without "=" whose next argument is its value (--print, --settings, ...).
bool takes_value(std::string_view arg);

int run_doctor();
int run_install(const args::Args& a);
int run_management_command(const args::Args& a);

// The variable as a pair when it is set and valid Unicode.
std::optional<std::pair<std::string, std::string>> env_var_pair(std::string_view name);

inline constexpr const char* kDocsAddress = "https://antigravity.google/docs/cli";

}  // namespace dorv::antigravity_cli
