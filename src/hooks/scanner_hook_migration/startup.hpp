#pragma once
// The start-up pass over the agents' hook files: legacy guard-hook commands (the Python hook run
// through `tool run`, the older alias, a quoted path to an alias that is gone) are rewritten to the
// scanner form, then the Claude settings files are consolidated. Each outcome is one line.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::scanner_hook_migration {

struct MigrationTotals {
  std::size_t files_changed = 0;
  std::size_t commands_migrated = 0;
  std::size_t stale_commands = 0;
  friend bool operator==(const MigrationTotals&, const MigrationTotals&) = default;
};

// Whether this process runs as the program's own executable (stem "dorv"): only then can hooks
// point at the scanner alias.
bool is_native_run();

std::optional<std::string> legacy_command_replacement(std::string_view command, bool user_scope);
std::size_t count_legacy_commands(const nlohmann::ordered_json& document, bool user_scope);
bool has_tool_run_command(const nlohmann::ordered_json& document);
void rewrite_legacy_commands(nlohmann::ordered_json& document, std::size_t& counter, bool native,
                             bool user_scope);

common::Result<MigrationTotals> migrate_legacy_hook_commands(
    const std::filesystem::path& repository, const std::optional<std::filesystem::path>& home,
    bool native);
// The pass for the working directory's repository and the hook home; prints its lines.
void migrate_hooks_at_startup(bool migrate);

}  // namespace dorv::scanner_hook_migration
