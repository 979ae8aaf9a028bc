/*
 * Decides whether this command line must be reopened in a desktop terminal. Unsuitable option
 * combinations are refused first with code 2; then the executable, the working directory and the
 * terminal bundle are looked up, where a failure gives 1. For `--kitty-term` the terminal is then
 * started on the same dorv command line, and its exit code becomes the result. With neither option
 * the result is unhandled and the normal launch goes on.
 */
#include "main/main/terminal_wrappers.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "cli/cli/commands.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "entry/multicall/multicall.hpp"
#include "ravelproc/spawn.hpp"

namespace dorv::main {
namespace fs = std::filesystem;

namespace {

// Being set is enough; the values are not looked at.
bool inside_desktop_terminal() {
  return common::env::get("DORV_KITTY_TERM") || common::env::get("DORV_WEBTERM");
}

std::string lossy(const fs::path& p) {
  return common::utf8::lossy(p.string());
}

// `argv` must not be empty, since its first word is the program. Gives the child's exit code, or 1
// when it could not be run.
int start_and_wait(const std::vector<std::string>& argv, std::string_view failure_prefix) {
  ravelproc::CommandSpec cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto code = ravelproc::run_inheriting_streams(cmd);
  if (!code) {
    // The prefix is a string_view with no promised terminator, so its length is passed to the
    // format.
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(failure_prefix.size()), failure_prefix.data(),
                 code.error().message().c_str());
    return 1;
  }
  return *code;
}

}  // namespace

// The bundle is looked for beside the executable's folder: `/opt/app/bin/dorv` leads to
// `/opt/app/dorv-kittyterm`. Each environment variable replaces just its own file, and the folder
// check comes first even when both are set.
common::Result<KittyTermBundle> resolve_kitty_term_bundle(const fs::path& exe) {
  const fs::path parent = exe.parent_path();
  // Refuses an executable directly under the root, and a relative one such as `bin/dorv`, whose
  // folder has no parent to search.
  if (parent.empty() || parent == exe.root_path() || parent.parent_path().empty())
    return common::fail("dorv executable has no parent directory: " + lossy(exe));
  const fs::path bundle = parent.parent_path() / "dorv-kittyterm";
  KittyTermBundle b;
  auto terminal = common::env::get("DORV_KITTY_TERM_BINARY");
  b.terminal = terminal ? fs::path(*terminal) : bundle / "wezterm-gui.exe";
  auto config = common::env::get("DORV_KITTY_TERM_CONFIG");
  b.config = config ? fs::path(*config) : bundle / "dorv-kittyterm.lua";
  std::error_code ec;
  // The terminal is checked before the configuration, and the first one missing is reported. The
  // error code overload keeps an unreadable path from throwing; it counts as missing.
  for (const auto& [label, path] :
       {std::pair<std::string_view, const fs::path*>{"WezTerm GUI", &b.terminal},
        {"Kitty terminal config", &b.config}})
    if (!fs::is_regular_file(*path, ec))
      return common::fail(fmt::format(
          "{} is missing at {}; install the Windows Kitty terminal bundle", label, lossy(*path)));
  return b;
}

// Keeps the reopened dorv from asking for a window again. From `--kitty-term x -- --kitty-term` it
// leaves `x -- --kitty-term`, as words after the separator are passed on untouched.
std::vector<std::string> without_kitty_term(const std::vector<std::string>& own) {
  std::vector<std::string> out;
  bool after_separator = false;
  for (const auto& w : own) {
    if (!after_separator && w == "--") after_separator = true;
    if (!after_separator && w == "--kitty-term") continue;
    out.push_back(w);
  }
  return out;
}

// Drops one option at most: `--shell bash --shell=x` leaves `--shell=x`. A final `--shell` without
// a value just ends the loop.
std::vector<std::string> without_first_shell_option(const std::vector<std::string>& own) {
  std::vector<std::string> out;
  bool removed = false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (!removed && own[i] == "--shell") {
      removed = true;
      ++i;  // its value
      continue;
    }
    if (!removed && own[i].rfind("--shell=", 0) == 0) {
      removed = true;
      continue;
    }
    out.push_back(own[i]);
  }
  return out;
}

// The two MSYS names are listed only under the wrapper's own marker, so a user's own settings of
// them are left alone otherwise.
std::vector<std::string> shell_wrapper_variables_present() {
  if (!common::env::get("DORV_SHELL_WRAPPED")) return {};
  return {"DORV_SHELL_WRAPPED", "MSYS2_ARG_CONV_EXCL", "MSYS_NO_PATHCONV"};
}

WrapperResult run_terminal_wrappers(const args::Args& a) {
  const bool shell = a.shell.has_value();
  if (!shell) {
    if (!a.kitty_term) return {};
    if (a.command) {
      common::log::plain("--kitty-term only applies to a backend launch, not a dorv subcommand");
      return {true, 2};
    }
    if (inside_desktop_terminal()) {
      common::log::plain("--kitty-term cannot launch inside an existing desktop terminal");
      return {true, 2};
    }
  } else {
    if (a.kitty_term || a.web_term) {
      common::log::plain("--shell cannot be combined with --kitty-term or --web-term");
      return {true, 2};
    }
    if (a.command && a.command->id != cli::CommandId::Loop) {
      common::log::plain("--shell only applies to a backend launch or `dorv loop`");
      return {true, 2};
    }
    if (inside_desktop_terminal()) {
      common::log::plain("--shell cannot launch inside an existing desktop terminal");
      return {true, 2};
    }
  }
  const std::string_view prefix =
      shell ? "--shell bash unavailable: " : "Kitty terminal unavailable: ";
  auto fail = [&](const std::string& text) -> WrapperResult {
    common::log::plain("{}{}", prefix, text);
    return {true, 1};
  };
  auto exe = multicall::current_exe();
  if (!exe) return fail("locating dorv: the running executable cannot be read");
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fail("reading current directory: " + ec.message());
  auto bundle = resolve_kitty_term_bundle(*exe);
  if (!bundle) return fail(bundle.error().message());
  if (shell) return fail("resolving Git Bash: Git Bash is not available in this build");
  // Leaves out the program name; the test for an empty list avoids stepping past its end.
  const std::vector<std::string> own(
      a.raw_args.empty() ? a.raw_args.begin() : a.raw_args.begin() + 1, a.raw_args.end());
  // The terminal's own options end at `--`; what follows is the dorv command it runs, starting
  // with this executable.
  std::vector<std::string> argv = {lossy(bundle->terminal),
                                   "--config-file",
                                   lossy(bundle->config),
                                   "start",
                                   "--no-auto-connect",
                                   "--wait-exit",
                                   "--cwd",
                                   lossy(cwd),
                                   "--",
                                   lossy(*exe)};
  for (auto& w : without_kitty_term(own)) argv.push_back(std::move(w));
  return {true, start_and_wait(argv, prefix)};
}

}  // namespace dorv::main
