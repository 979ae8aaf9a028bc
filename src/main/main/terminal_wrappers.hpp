#pragma once
// `--kitty-term` and `--shell bash`: the same command line reopened in a desktop terminal window
// of its own (in shell mode inside Git Bash, so the window stays open and shows the exit code).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/args.hpp"
#include "common/error.hpp"

namespace dorv::main {

// The script Git Bash runs in shell mode: the program, then its exit code and a pause.
inline constexpr std::string_view kShellWrapperLine =
    R"(DORV_SHELL_WRAPPED=1 MSYS2_ARG_CONV_EXCL='*' MSYS_NO_PATHCONV=1 "$@"; status=$?; printf '\n[dorv] finished with exit code %s. Press Enter to close.' "$status"; read -r _; exit "$status")";

struct KittyTermBundle {
  std::filesystem::path terminal;
  std::filesystem::path config;
};
common::Result<KittyTermBundle> resolve_kitty_term_bundle(const std::filesystem::path& exe);

// The relaunched command lines: every "--kitty-term" before the first "--" dropped; in shell mode
// the first `--shell` option (with its value, or as "--shell=...") dropped.
std::vector<std::string> without_kitty_term(const std::vector<std::string>& own_args);
std::vector<std::string> without_first_shell_option(const std::vector<std::string>& own_args);

struct WrapperResult {
  bool handled = false;
  int code = 0;
};
WrapperResult run_terminal_wrappers(const args::Args& a);

// The wrapper's marker variables, to be removed from every child's environment when present.
std::vector<std::string> shell_wrapper_variables_present();

}  // namespace dorv::main
