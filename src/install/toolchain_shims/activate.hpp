#pragma once
// Routing a Rust project's toolchain through `wendl`: when the merged repository configuration
// wants it, a launch makes sure a recent enough `wendl` is installed (pinned, with a time limit),
// asks it for its shim folder with `wendl shims --json` and puts that folder first on the agent's
// PATH. Activation never fails a launch: a problem ends it (with a line when verbose diagnostics
// are on; an install or upgrade failure always warns) and the launch goes on with PATH unchanged.
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "settings/config/repo_config.hpp"

namespace dorv::toolchain_shims {

struct WendlVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const WendlVersion&) const = default;
};
// The first release with the `shims` verb; installs ask for exactly this release.
inline constexpr WendlVersion kMinimum{0, 7, 55};
inline constexpr std::chrono::seconds kProbeLimit{2};
inline constexpr std::chrono::seconds kShimsLimit{15};
inline constexpr std::chrono::seconds kInstallLimit{300};

struct InstallerCommand {
  std::string program;
  std::vector<std::string> args;
  std::string display() const;
};

// Where the tools are looked up and what their runs inherit. The launch takes the process's
// values; tests hand in their own PATH so nothing of the test process changes.
struct Context {
  std::string path;  // the PATH searched, and the PATH of every run
  bool verbose = false;
  std::chrono::seconds install_limit = kInstallLimit;
  std::function<void(const std::string&)> err;  // one line, without its line feed
};

struct CapturedRun {
  std::int32_t code = 0;
  std::string output;
};

// The version in `wendl --version` output: the first token (letters, digits and dots) whose
// leading "v"s removed starts with three decimal parts.
std::optional<WendlVersion> parse_wendl_version(std::string_view output);
common::Result<WendlVersion> probe_wendl_version(const Context& ctx);
// Each installer in turn until one exits 0: its display text, else the last failure's text.
common::Result<std::string> run_installers(const Context& ctx,
                                           const std::vector<InstallerCommand>& list);
// `uv` then `pip`, for exactly kMinimum; `upgrade` forces the uv install over an older one.
common::Result<void> install_wendl(const Context& ctx, bool upgrade);

// The pin of a settings layer that is ignored, with the warning line that names it.
std::optional<std::string> pin_warning(const std::optional<std::string>& pin);

// The steps for one configuration: the new PATH value when the shim folder was put first; none
// when activation stopped (its lines were written through ctx.err).
std::optional<std::string> activate_with(const std::optional<config::RepoDorvConfig>& cfg,
                                         const Context& ctx);

// DORV_VERBOSE_WENDL_SHIMS set to anything but "", "0" and "false" (any case).
bool shims_verbose();

// The launch's step: the merged configuration of the current folder and the process PATH; the
// agent's PATH when it changed.
std::optional<std::string> activate_toolchain_shims();

}  // namespace dorv::toolchain_shims
