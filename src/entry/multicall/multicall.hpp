#pragma once
// The roles of the one executable, chosen from the name it was started under and, for the
// ordinary name, from a hidden first word.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli/secret_args.hpp"
#include "core/block_bad_cmd/hook_invocation.hpp"
#include "entry/multicall/installer.hpp"

namespace dorv::multicall {

enum class Personality {
  Main,
  Shim,
  SecretPrompt,
  Askpass,
  RemoteShell,
  Installer,
  RemoteAssist,
  HookScan
};

// The hook dispatcher lives above this group; the entry hands its runner in.
using HookRunner = int (*)(const block_bad_cmd::HookInvocation&);
// The runners of the personalities that live above this group (the hook dispatcher, the secret
// prompt, askpass), which the entry passes in. A runner left empty answers "not available".
struct PersonalityRunners {
  HookRunner hook = nullptr;
  int (*secret_prompt)(const cli::Options&) = nullptr;
  int (*askpass)(const std::vector<std::string>&) = nullptr;
  InstallerServices installer;
  // Remote connect to the origin the remote-assistance names chose.
  int (*remote_connect)(std::string_view origin) = nullptr;
};

// The whole decision: the exit code of whatever took the invocation, or nullopt for `main`.
std::optional<int> dispatch_personality(const std::vector<std::string>& args,
                                        const PersonalityRunners& runners);
Personality classify_executable_name(std::string_view program_path);
std::string strip_copy_suffix(std::string_view name);
// The copy-stripped, lower-cased stem of the program path.
std::optional<std::string> normalized_executable_name(std::string_view program_path);
// The last path component (split at `/` and `\`) without a trailing `.exe` in any case.
std::optional<std::string> command_stem(std::string_view program_path);

int run_secret_personality(const std::vector<std::string>& args,
                           int (*runner)(const cli::Options&));
int link_aliases(const std::optional<std::filesystem::path>& dir);
std::vector<std::string> alias_names();

// Hook command entry and relay to the launcher.
struct HookLaunchIdentity {
  // Looked up only when a launcher build and file are named and the call was not relayed.
  std::optional<std::string> own_build;
  std::optional<std::string> launcher_build;
  std::optional<std::filesystem::path> launcher;
  bool launcher_is_file = false;
  bool relayed = false;
};
struct RelayTarget {
  std::filesystem::path launcher;
  std::string own_build, launcher_build;
};
// "2.8.78+<size of the running executable>".
std::optional<std::string> build_identity();
std::optional<std::string> build_identity_of(const std::filesystem::path& exe);
HookLaunchIdentity hook_launch_identity();
std::optional<RelayTarget> relay_target(const HookLaunchIdentity& id);
// The variables a launch exports so hook processes can find the launcher.
std::vector<std::pair<std::string, std::string>> hook_launcher_env();
std::optional<int> relay_hook_to_launcher(const std::filesystem::path& launcher,
                                          const std::vector<std::string>& args_after_0);
std::string hook_skew_line(const std::filesystem::path& launcher, std::string_view own_build,
                           std::string_view launcher_build);
void log_hook_skew(const std::filesystem::path& launcher, std::string_view own_build,
                   std::string_view launcher_build);

block_bad_cmd::HookInvocation scan_hook_args(const std::vector<std::string>& args);
// Without a runner the hook command is not available.
int run_hook_entry_in_process(const std::vector<std::string>& args, HookRunner runner);
int run_cmd_scan_personality(const std::vector<std::string>& args, HookRunner runner);

// The error "`<what>` is not available in this build", exit code 1.
int not_available(std::string_view what);

// Path of the running executable.
std::optional<std::filesystem::path> current_exe();

}  // namespace dorv::multicall
