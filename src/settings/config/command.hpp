#pragma once
// `dorv config`: show the global, local and merged settings, set one dotted key through the
// approved settings change, open a settings file in an editor; and, for every launch, whether the
// optional Quorix personality context is on.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli/nested_sets.hpp"
#include "common/error.hpp"
#include "settings/settings/file.hpp"

namespace dorv::config {

namespace fs = std::filesystem;
using cli::ConfigCommand;

std::string config_help_text();
int dispatch_config_command(bool dry_run, const std::optional<ConfigCommand>& command);
common::Result<int> run_config_command(bool dry_run, const ConfigCommand& command);

std::optional<fs::path> repo_local_settings_path(const fs::path& cwd);
bool is_unknown_top_level_key(std::string_view name);
std::vector<std::string> unknown_top_level_keys(const settings::Document& doc);
// The names that no other part of the system owns, in the same order.
std::vector<std::string> filter_unknown_top_level_keys(const std::vector<std::string>& names);
void warn_unknown_top_level_keys(std::string_view label, const settings::Document& doc);

std::vector<std::string> default_editor_command();
// The editor: --editor when not blank, else VISUAL, else EDITOR, else the platform default.
common::Result<std::vector<std::string>> choose_editor_command(
    const std::optional<std::string>& editor_option);
common::Result<void> run_editor(const std::vector<std::string>& argv);

common::Result<void> write_pretty_json(std::ostream& out, const settings::Document& v);
common::Result<void> write_labelled_json(std::ostream& out, std::string_view label,
                                         const settings::Document& v);
common::Result<settings::Document> read_settings_layer_if_present(const fs::path& path);

// The `set` assignment as the approved-change request it proposes.
struct ConfigSetProposal {
  std::string pointer, value, reason;
};
common::Result<ConfigSetProposal> parse_config_assignment(std::string_view assignment);

// Reads context.quorix.enabled from the global and repo-local layers; the personality text when
// on (claude and codex launches only), nothing when off, or the error for the launch to report.
common::Result<std::optional<std::string>> context_quorix_enabled(bool backend_is_claude_or_codex,
                                                                  const fs::path& cwd);
}  // namespace dorv::config

namespace dorv::config {
// For every launch: the personality context of a launch of this backend in the current folder
// (none when the setting is off or the backend takes none). The error is what the launch reports
// as the message "optional context: {}" (exit code 2).
common::Result<std::optional<std::string>> launch_personality_context(
    settings::HarnessKind backend);

}  // namespace dorv::config
