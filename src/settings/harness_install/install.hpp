#pragma once
// Where each agent harness's CLI lives, the launch check that finds it (or says how to install
// it), and the Claude Code version gate of the routes that need a newer client.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/launch_plan/enums.hpp"

namespace dorv::harness_install {

using launch_plan::HarnessKind;

inline constexpr std::string_view kDshVersion = "0.2.0-rc.2";

struct HarnessInstallRecipe {
  HarnessKind kind = HarnessKind::Claude;
  std::string_view name;     // "Claude Code", "Codex CLI", ...
  std::string_view prompt;   // the question of the install offer
  std::string_view command;  // what the user runs by hand
};
HarnessInstallRecipe recipe_for(HarnessKind kind);
// "claude", "codex", "dsh", "opencode", "agy".
std::string_view bare_executable_name(HarnessKind kind);
// The harness's own install location under the home folder, when the variables it needs are set.
std::optional<std::filesystem::path> default_location(HarnessKind kind);

// PATH first, then the default location (a regular file, links followed).
std::optional<std::filesystem::path> locate_harness_binary(HarnessKind kind);
std::optional<std::filesystem::path> check_harness_installed(HarnessKind kind);

struct HarnessInstallError {
  enum class Kind : std::uint8_t { NotInteractive, Declined, InstallFailed, VerifyFailed };
  Kind kind = Kind::NotInteractive;
  HarnessKind harness = HarnessKind::Claude;
  std::string detail;
  std::string message() const;
};

// The agent executable; under a dry run a missing one is its bare name. Installing a harness
// belongs to self-install, which this build does not have: a missing CLI is reported with the
// command that installs it.
common::Result<std::string, HarnessInstallError> ensure_backend_installed(HarnessKind kind,
                                                                          bool dry_run,
                                                                          bool interactive);

struct HarnessVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const HarnessVersion&) const = default;
  std::string text() const;
};
inline constexpr HarnessVersion kMinimumClaudeVersion{2, 1, 223};

std::optional<HarnessVersion> parse_version_text(std::string_view text);
// Runs `<exe> --version`; the installed version, or the sentence that stops the launch.
common::Result<HarnessVersion, std::string> probe_harness_version(const std::filesystem::path& exe,
                                                                  std::string_view feature);

}  // namespace dorv::harness_install
