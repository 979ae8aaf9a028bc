#pragma once
// The executable as its own installer: the options it accepts and how they combine, the outcome
// document `dorv-installer-result/v1` installer scripts read, the first-run install offer, and
// which published releases suit this host. The installing itself belongs to self-install.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/launch_options/launch_options.hpp"
#include "common/error.hpp"

namespace dorv::multicall {

struct InstallInteractive {};
struct InstallCurrent {};
struct InstallVersion {
  std::string version;
};
using InstallChoice = std::variant<InstallInteractive, InstallCurrent, InstallVersion>;

struct InstallerOutcome {
  std::optional<std::string> version;
  std::optional<std::string> destination;
  std::string schema = "dorv-installer-result/v1";
  std::optional<std::string> reason;
  std::int32_t exit_code = 0;
  bool binary_committed = false;
  bool activation_verified = false;
  std::string status = "failed";  // complete, activation_required, refused, failed, browser_opened
};

// Nothing when --installer is not given; else the choice or the error text.
std::optional<common::Result<InstallChoice>> validate_installer_options(
    const launch_options::InstallerOptions& a);

struct InstallerHandled {
  bool taken = false;
  int code = 0;
};
// What self-install serves the installer options with; a missing service is reported as not
// available in this build.
struct InstallerServices {
  InstallerOutcome (*run)(const InstallChoice& choice, bool yes, bool modify_path) = nullptr;
  // --installer-plan-json: the plan document on standard output; the exit code.
  int (*print_plan)(const InstallChoice& choice, bool modify_path) = nullptr;
  // The first bare interactive run of an executable that is not on PATH.
  InstallerHandled (*first_run)() = nullptr;
};
InstallerHandled run_installer_options(const launch_options::InstallerOptions& a,
                                       const InstallerServices& services = {});
// One line of compact JSON, keys in the document's order.
std::string installer_outcome_json(const InstallerOutcome& outcome);
common::Result<void> write_installer_outcome(const InstallerOutcome& outcome, std::FILE* out);
// The installer personality: `--installer` put first when missing, then the options handler.
int run_installer_personality(const std::vector<std::string>& args,
                              const InstallerServices& services = {});
// The first bare interactive run of an executable that is not on PATH.
InstallerHandled offer_first_run_install(const launch_options::InstallerOptions& a,
                                         const InstallerServices& services = {});
// Whether an executable named `name` is on PATH.
bool on_path(std::string_view name);

enum class Os : std::uint8_t { Windows, MacOs, Linux };
enum class Arch : std::uint8_t { X86_64, Aarch64 };
enum class LinuxVariant : std::uint8_t { StaticMusl, Gnu };
struct ReleaseAsset {
  Os os = Os::Linux;
  Arch arch = Arch::X86_64;
  std::optional<LinuxVariant> variant;  // Linux only
  std::string name;
  std::string url;
  friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};
struct Release {
  std::string version;
  std::vector<ReleaseAsset> assets;
};
struct HostPlatform {
  Arch arch = Arch::X86_64;
  Os os = Os::Linux;
  bool allows_gnu = false;
};
struct HostReleaseEntry {
  std::string version;
  ReleaseAsset asset;
  friend bool operator==(const HostReleaseEntry&, const HostReleaseEntry&) = default;
};
std::optional<HostReleaseEntry> host_release_entry(const HostPlatform& host, const Release& r);
std::vector<HostReleaseEntry> complete_releases_for_host(const std::vector<Release>& releases,
                                                         const HostPlatform& host);

}  // namespace dorv::multicall
