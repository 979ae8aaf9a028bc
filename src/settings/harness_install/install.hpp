#pragma once
// Where each agent harness's CLI lives, the launch check that finds it or offers to install it
// with its maker's installer, the runners those installers and version probes use, and the Claude
// Code version gate of the routes that need a newer client.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/enums.hpp"

namespace dorv::harness_install {

using launch_plan::HarnessKind;

inline constexpr std::string_view kDshVersion = "0.2.0-rc.2";

// A command line run by /bin/sh, then, when it fails, the fallback.
struct ShellAction {
  std::string command;
  std::optional<std::string> fallback;
};
// A maker's installer script: downloaded, shown with its digest, and run only once the user has
// confirmed it, since nothing pins its content.
struct ScriptAction {
  std::string url;
  std::string maker;  // "Anthropic's"
};
struct DeepSeekPrefixAction {};
struct AntigravityAction {};
using InstallAction =
    std::variant<ShellAction, ScriptAction, DeepSeekPrefixAction, AntigravityAction>;

struct HarnessInstallRecipe {
  HarnessKind kind = HarnessKind::Claude;
  std::string_view name;    // "Claude Code", "Codex CLI", ...
  std::string_view prompt;  // the question of the install offer
  std::string command;      // what the user runs by hand
  InstallAction action;
};
HarnessInstallRecipe recipe_for(HarnessKind kind);
// "claude", "codex", "dsh", "opencode", "agy".
std::string_view bare_executable_name(HarnessKind kind);
// The harness's own install location, when the variables it needs are set.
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

// The launch check on this process's standard input and standard error: the agent executable;
// under a dry run a missing one is its bare name.
common::Result<std::string, HarnessInstallError> ensure_backend_installed(HarnessKind kind,
                                                                          bool dry_run,
                                                                          bool interactive);
// One line without its line feed; nothing at the end of the input or on a read error.
using LineReader = std::function<std::optional<std::string>()>;
using TextWriter = std::function<void(std::string_view)>;
// The same check with the caller's reader and writer.
common::Result<std::string, HarnessInstallError> offer_harness_install(
    HarnessKind kind, bool dry_run, bool interactive, const LineReader& in, const TextWriter& out);
// "y" or "yes", trimmed and without regard to case.
bool is_yes(std::string_view answer);

// `dorv codex-update`: the standalone Codex update is refused with its reason; exit status 1.
int run_codex_update();

// ---- runners ----------------------------------------------------------------------------------

// DORV_INSTALLER_TIMEOUT_SECS: a limit on each installer run; none when unset, as installers may
// take as long as they like while the user watches them.
std::optional<std::chrono::seconds> installer_time_limit();
// Runs a program on this console and waits for it: its exit status, or "failed to start
// command: ..." / "failed to wait for command: ..." / "command timed out after N s".
common::Result<std::int32_t> run_inherited(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& env,
    std::optional<std::chrono::seconds> limit);

struct CapturedRun {
  std::int32_t code = 0;
  std::string output;
};
// Output collected to its end, then at most 30 seconds for the exit.
common::Result<CapturedRun> run_captured(const std::vector<std::string>& argv);

// ---- installer scripts ------------------------------------------------------------------------

inline constexpr std::size_t kMaxInstallerScript = 10'485'760;
// One GET of an installer script read through the stall watch, refused past 10 MiB. Errors name
// the maker: "could not fetch {maker} installer: ...".
common::Result<std::string> fetch_installer_script(const std::string& url, std::string_view maker);

// ---- Antigravity CLI --------------------------------------------------------------------------

inline constexpr const char* kAntigravityHelpPage =
    "https://antigravity.google/docs/getting-started?tab=cli";
struct AgyInstallerSource {
  std::string url;
  std::string sha256;  // the pinned digest; empty when this build pins none
};
AgyInstallerSource default_agy_installer();
// `agy` on PATH, else <local data>/agy/bin/agy.
std::optional<std::filesystem::path> locate_agy();
// Google's installer, run only when its digest is the pinned one; the located `agy` afterwards.
common::Result<std::filesystem::path> install_agy(const AgyInstallerSource& source);
struct AgyInstallerCommand {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;
};
AgyInstallerCommand agy_install_command(const std::filesystem::path& home,
                                        const std::filesystem::path& script);

// ---- Claude Code version gate ----------------------------------------------------------------

struct HarnessVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const HarnessVersion&) const = default;
  std::string text() const;
};
inline constexpr HarnessVersion kMinimumClaudeVersion{2, 1, 223};

std::optional<HarnessVersion> parse_version_text(std::string_view text);
// Runs `<exe> --version`; the installed version, or the sentence that stops the launch.
common::Result<HarnessVersion> probe_harness_version(const std::filesystem::path& exe,
                                                     std::string_view feature);

}  // namespace dorv::harness_install
