/*
 * Handles the web terminal preference and the launch through a companion program. Saving a
 * preference ends the run at once; otherwise the option or the stored preference decides whether
 * the companion is started with this dorv command line. An unhandled result sends the caller on to
 * the normal console launch. Refused usage gives 2, and failures to save, find, start or finish
 * give 1.
 */
#include "main/main/web_terminal.hpp"

#include <cstdio>
#include <filesystem>

#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "entry/multicall/multicall.hpp"
#include "runner/platform/windows/subprocess.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::main {

namespace {

constexpr const char* kCompanion = "dorv-webterm.exe";
const std::string kNoHome = "could not resolve user home directory";

}  // namespace

// Builds the companion's arguments without the web terminal options, so `dorv --set-web-term on
// -c` becomes `--`, the executable and `-c`. The old program name at index 0 is replaced by `exe`.
std::vector<std::string> web_terminal_args(const std::vector<std::string>& args,
                                           const std::string& exe) {
  std::vector<std::string> out = {"--", exe};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--web-term") continue;
    if (a == "--set-web-term") {
      ++i;
      continue;
    }
    if (a.starts_with("--set-web-term=")) continue;
    out.push_back(a);
  }
  return out;
}

WrapperResult run_web_terminal(const WebTermRequest& r) {
  const auto home = common::home_dir();
  if (r.set_web_term) {
    // Any value other than "on" is stored as off.
    const bool on = *r.set_web_term == "on";
    std::string error = kNoHome;
    if (home) {
      auto saved = settings::set_web_term_enabled(*home, on);
      if (saved) {
        std::printf("[dorv] web terminal preference is now %s\n", on ? "on" : "off");
        return {true, 0};
      }
      error = saved.error().message();
    }
    common::log::plain("failed to save web terminal preference: {}", error);
    return {true, 1};
  }
  // Already inside a desktop terminal, the launch goes on in place, even with `--web-term` given.
  if (common::env::get("DORV_WEBTERM") || common::env::get("DORV_KITTY_TERM")) return {};
  // Plain subcommands leave before the preference is read, so they never show a warning about it.
  if (!r.web_term && r.names_subcommand) return {};
  bool preferred = false;
  // Skipped only for the combination refused just below. An unreadable preference gives a warning
  // and counts as off.
  if (!r.web_term || !r.names_subcommand) {
    if (!home) {
      common::log::warning("failed to load web terminal preference: {}", kNoHome);
    } else if (auto p = settings::web_term_enabled(*home); !p) {
      common::log::warning("failed to load web terminal preference: {}", p.error().message());
    } else {
      preferred = *p;
    }
  }
  if (r.web_term && r.names_subcommand) {
    common::log::plain("--web-term only applies to a backend launch, not a dorv subcommand");
    return {true, 2};
  }
  if (!r.web_term && !preferred) return {};
  auto unavailable = [](const std::string& reason) -> WrapperResult {
    common::log::plain("web terminal unavailable: {}", reason);
    return {true, 1};
  };
  const auto exe = multicall::current_exe();
  std::filesystem::path companion;
  // The override needs no known executable path; without it, the companion must lie beside dorv
  // itself.
  if (auto set = common::env::get("DORV_WEBTERM_BINARY")) {
    companion = *set;
    if (!std::filesystem::is_regular_file(companion))
      return unavailable("DORV_WEBTERM_BINARY points to a missing file: " + *set);
  } else {
    if (!exe) return unavailable("locating dorv: the running executable cannot be read");
    if (!exe->has_parent_path())
      return unavailable("dorv executable has no parent directory: " + exe->string());
    companion = exe->parent_path() / kCompanion;
    if (!std::filesystem::is_regular_file(companion))
      return unavailable(std::string("this build does not include ") + kCompanion +
                         "; install a desktop dorv wheel or use the normal console");
  }
  // The bare name is reached only with the override set, since the other branch has already
  // refused an unknown executable.
  auto argv = web_terminal_args(r.args, exe ? common::utf8::lossy(exe->string()) : "dorv");
  argv.insert(argv.begin(), companion.string());
  namespace sub = platform::windows::subprocess;
  auto child = sub::spawn_captured(std::move(argv), std::nullopt, std::nullopt, false, true);
  if (!child) return unavailable(child.error().message());
  auto code = sub::wait_captured_timeout(**child, std::nullopt);
  if (!code) return unavailable(code.error().message());
  // The companion's own exit code appears in the message only; the caller gets 1.
  if (*code != 0) return unavailable("web terminal exited with " + std::to_string(*code));
  return {true, 0};
}

}  // namespace dorv::main
