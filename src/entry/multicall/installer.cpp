#include "entry/multicall/installer.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "cli/args/parser_thread.hpp"
#include "cli/args/prescan.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/self_install/catalog.hpp"
#include "core/which/which.hpp"

namespace dorv::multicall {

namespace {

constexpr std::string_view kAllowed[] = {"-y",
                                         "--yes",
                                         "--installer",
                                         "--installer-json",
                                         "--no-modify-path",
                                         "--install-current",
                                         "--installer-plan-json"};

void installer_error(std::string_view text) {
  std::fprintf(stderr, "dorv installer: %.*s\n", static_cast<int>(text.size()), text.data());
}

std::optional<std::string> check_install_version(std::string_view v) {
  if (self_install::catalog::validate_version_text(v)) return std::nullopt;
  return fmt::format("--install-version {} is not a release version (MAJOR.MINOR.PATCH)", v);
}

// Installing, planning and the release picker are self-install's; this build has none of them.
constexpr std::string_view kInstallUnavailable = "installing is not available in this build";

}  // namespace

std::optional<common::Result<InstallChoice>> validate_installer_options(
    const launch_options::InstallerOptions& a) {
  if (!a.installer) return std::nullopt;
  const auto& raw = a.raw_args;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const std::string& w = raw[i];
    if (std::find(std::begin(kAllowed), std::end(kAllowed), w) != std::end(kAllowed)) continue;
    if (w == "--install-version") {
      if (i + 1 >= raw.size())
        return common::fail(std::string("--install-version requires a version"));
      ++i;
      continue;
    }
    if (w.rfind("--install-version=", 0) == 0) continue;
    return common::fail(fmt::format("{} cannot be combined with --installer", w));
  }
  if (!a.install_version && !a.install_current) {
    if (a.yes)
      return common::fail(std::string("--yes requires --install-current or --install-version"));
    if (a.installer_json)
      return common::fail(
          std::string("--installer-json requires --install-current or --install-version"));
    if (a.installer_plan_json)
      return common::fail(
          std::string("--installer-plan-json requires --install-current or --install-version"));
    return InstallChoice{InstallInteractive{}};
  }
  if (a.install_current) return InstallChoice{InstallCurrent{}};
  if (auto e = check_install_version(*a.install_version)) return common::fail(*e);
  return InstallChoice{InstallVersion{*a.install_version}};
}

std::string installer_outcome_json(const InstallerOutcome& o) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::ordered_json doc;
  doc["schema"] = o.schema;
  doc["status"] = o.status;
  doc["exit_code"] = o.exit_code;
  doc["version"] = opt(o.version);
  doc["destination"] = opt(o.destination);
  doc["binary_committed"] = o.binary_committed;
  doc["activation_verified"] = o.activation_verified;
  doc["reason"] = opt(o.reason);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

common::Result<void> write_installer_outcome(const InstallerOutcome& outcome, std::FILE* out) {
  const std::string line = installer_outcome_json(outcome);
  // One write under the stream's lock, so the document is never interleaved.
  ::flockfile(out);
  const bool ok =
      std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fflush(out) == 0;
  ::funlockfile(out);
  if (!ok) return common::fail(std::string(std::strerror(errno)));
  return {};
}

bool on_path(std::string_view name) {
  return which::find_on_path(std::string(name)).has_value();
}

InstallerHandled run_installer_options(const launch_options::InstallerOptions& a,
                                       const InstallerServices& services) {
  auto v = validate_installer_options(a);
  if (!v) return {false, 0};
  const bool modify_path =
      std::find(a.raw_args.begin(), a.raw_args.end(), "--no-modify-path") == a.raw_args.end();
  if (a.installer_plan_json) {
    if (!*v) {
      installer_error(v->error().message());
      return {true, 2};
    }
    if (services.print_plan) return {true, services.print_plan(**v, modify_path)};
    installer_error("install planning is not available in this build");
    return {true, 1};
  }
  InstallerOutcome outcome;
  if (!*v) {
    installer_error(v->error().message());
    outcome.exit_code = 2;
    outcome.reason = "invalid_request";
  } else if (services.run) {
    outcome = services.run(**v, a.yes, modify_path);
  } else {
    installer_error(kInstallUnavailable);
    outcome.exit_code = 1;
    outcome.reason = "unavailable";
  }
  if (a.installer_json) {
    if (auto w = write_installer_outcome(outcome, stdout); !w) {
      installer_error("cannot write structured outcome: " + w.error().message());
      return {true, 1};
    }
  }
  return {true, outcome.exit_code};
}

int run_installer_personality(const std::vector<std::string>& args,
                              const InstallerServices& services) {
  std::vector<std::string> words = args;
  if (std::find(words.begin() + (words.empty() ? 0 : 1), words.end(), "--installer") == words.end())
    words.insert(words.begin() + (words.empty() ? 0 : 1), "--installer");
  for (auto& w : words) w = common::utf8::lossy(w);
  auto parsed = args::parse_from_on_parser_thread(std::move(words));
  if (!parsed) return args::report_parse_error(parsed.error());
  auto r = run_installer_options(launch_options::installer_options(*parsed), services);
  return r.taken ? r.code : 2;
}

InstallerHandled offer_first_run_install(const launch_options::InstallerOptions& a,
                                         const InstallerServices& services) {
  if (a.installer || !a.bare || a.dry_run || a.raw_args.size() > 1) return {false, 0};
  if (::isatty(0) != 1 || ::isatty(2) != 1) return {false, 0};
  if (on_path("dorv")) return {false, 0};
  if (services.first_run) return services.first_run();
  // Without self-install there is no plan to show and nothing to pick: the launch goes on.
  common::log::note("dorv is not on PATH; the installer is not available in this build");
  return {false, 0};
}

std::optional<HostReleaseEntry> host_release_entry(const HostPlatform& host, const Release& r) {
  const ReleaseAsset* found = nullptr;
  if (host.os != Os::Linux) {
    for (const auto& asset : r.assets)
      if (asset.os == host.os && asset.arch == host.arch) {
        found = &asset;
        break;
      }
  } else {
    auto linux_asset = [&](LinuxVariant v) -> const ReleaseAsset* {
      for (const auto& asset : r.assets)
        if (asset.os == Os::Linux && asset.arch == host.arch && asset.variant == v) return &asset;
      return nullptr;
    };
    found = linux_asset(LinuxVariant::StaticMusl);
    if (!found && host.allows_gnu) found = linux_asset(LinuxVariant::Gnu);
  }
  if (!found) return std::nullopt;
  return HostReleaseEntry{r.version, *found};
}

std::vector<HostReleaseEntry> complete_releases_for_host(const std::vector<Release>& releases,
                                                         const HostPlatform& host) {
  std::vector<HostReleaseEntry> out;
  for (const auto& r : releases) {
    bool complete = true;
    for (Os os : {Os::Windows, Os::MacOs, Os::Linux})
      for (Arch arch : {Arch::X86_64, Arch::Aarch64})
        complete = complete && std::any_of(r.assets.begin(), r.assets.end(), [&](const auto& a) {
                     return a.os == os && a.arch == arch;
                   });
    if (!complete) continue;
    if (auto e = host_release_entry(host, r)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace dorv::multicall
