#pragma once
// Launch preferences: the --failover list, the texts of a missing agent CLI, and the launch setup
// scope (whether a launch may ask, what it decides, and the global set-up steps per harness).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/settings/names.hpp"
#include "settings/settings/edits.hpp"

namespace dorv::preference {

using settings::HarnessChoice;
using settings::HarnessKind;
using settings::ModelProvider;

struct FailoverRung {
  std::string spec;
  std::string model;
  bool metered = false;
  ModelProvider provider = ModelProvider::Claude;
  ModelProvider route_provider = ModelProvider::Claude;  // set equal to `provider` here
};
struct FailoverPlan {
  std::vector<FailoverRung> rungs;
  bool allow_metered = false;
};
struct FailoverError {
  enum class Kind : std::uint8_t { EmptyRung, UnroutedRung } kind = Kind::EmptyRung;
  std::string spec, target;
  std::string message() const;
};
common::Result<FailoverPlan, FailoverError> parse_failover_list(std::string_view text,
                                                                bool allow_metered);

struct BackendInstallError {
  enum class Kind : std::uint8_t {
    NotOnPath,
    NotOnPathInstallable,
    InstallDeclined,
    InstallFailed,
    InstallUnverified
  } kind = Kind::NotOnPath;
  HarnessKind agent = HarnessKind::Claude;
  std::string package, install_command, name, error, path;
  std::string message() const;
};
std::string_view agent_command_name(HarnessKind a);

// The launch's command-line choices that the scope decision reads.
struct LaunchChoices {
  bool claude = false, codex = false, antigravity = false, deepseek = false, kimi = false,
       openrouter = false;
  bool provider_option = false;                 // --provider given
  std::optional<HarnessChoice> harness_option;  // --harness given (value)
  bool harness_given = false;
  bool dry_run = false;
  bool prompt = false, message = false, continue_session = false, resume = false,
       subcommand = false;
  std::vector<std::string> backend_args;
};

enum class SetupScope : std::uint8_t { session_only, global, ask };
std::string_view setup_scope_name(SetupScope s);

bool global_setup_eligible(const LaunchChoices& c, bool interactive);
SetupScope decide_setup_scope(const LaunchChoices& c, bool interactive, SetupScope saved,
                              std::optional<ModelProvider> launch_provider,
                              std::optional<ModelProvider> saved_provider,
                              std::optional<HarnessChoice> requested_harness,
                              std::optional<HarnessChoice> saved_harness);

struct GlobalSetupContext {
  std::filesystem::path home;
  bool verbose = false;
  int out_fd = 2;
};
struct GlobalSetupStep {
  std::string name;
  HarnessKind harness;
  std::function<bool(bool)> applies;
  std::function<common::Result<void>(const GlobalSetupContext&)> run;
};
const std::vector<GlobalSetupStep>& global_setup_steps();
common::Result<std::vector<std::string>> run_global_setup_steps(
    const std::filesystem::path& home, bool enable, HarnessKind harness, bool verbose, int out_fd,
    const std::vector<GlobalSetupStep>& steps = global_setup_steps());
common::Result<std::vector<std::string>> run_global_setup(bool enable, HarnessKind harness,
                                                          bool verbose, int out_fd);

}  // namespace dorv::preference
