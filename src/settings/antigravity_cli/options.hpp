#pragma once
// The Antigravity harness: which dorv options combine with native `agy` options, the `agy`
// command line, and the direct actions (doctor, install, native management commands).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/launch_plan/launch_request.hpp"

namespace dorv::antigravity_cli {

// The refusal text, or nothing when the options may launch.
std::optional<std::string> validate_launch_options(const launch_plan::AntigravityRequest& a);
std::vector<std::string> build_agy_args(const launch_plan::AntigravityRequest& a, const std::filesystem::path& agy);
bool is_subcommand_word(std::string_view word);
// An option written without "=" whose next argument is its value (--print, --settings, ...).
bool takes_value(std::string_view arg);
// Appends an option and its value; a value that begins with a dash is joined to the option by "="
// so that `agy` cannot read it as an option of its own.
void push_option(std::vector<std::string>& out, std::string_view flag, std::string value);

int run_doctor();
int run_install(const launch_plan::AntigravityRequest& a);
int run_management_command(const launch_plan::AntigravityRequest& a);

// The variable as a pair when it is set and valid Unicode.
std::optional<std::pair<std::string, std::string>> env_var_pair(std::string_view name);

inline constexpr const char* kDocsAddress = "https://antigravity.google/docs/cli";

}  // namespace dorv::antigravity_cli
