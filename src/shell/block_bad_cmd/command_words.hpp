#pragma once
// Word-level helpers that peel wrapper commands (env, exec, sudo, command) off an argument
// vector, so rules see the program a command really runs. Pure functions over word texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd {

using Argv = std::vector<std::string>;

// NAME=... with NAME an ASCII identifier of at least one character.
bool is_env_assignment_word(std::string_view word);

// argv[0] is `env`, `exec` or `sudo`: the argv of the command it runs; nothing when its options
// cannot be understood (sudo: only a value-taking option missing its value).
std::optional<Argv> unwrap_env_argv(const Argv& argv);
std::optional<Argv> unwrap_exec_argv(const Argv& argv);
std::optional<Argv> unwrap_sudo_argv(const Argv& argv);
// argv[0] is `command`: "-p" and "--" skipped; nothing for "-v", "-V", other options or no rest.
std::optional<Argv> strip_command_builtin(const Argv& argv);

// Leading `command`, `exec` and `env` removed; seven can be looked through, not eight.
std::optional<Argv> strip_command_wrappers(Argv argv);

// The word texts of a simple command with leading `command`, `exec` and `env` wrappers (with
// their options and, for env, NAME=value words) removed; empty when a wrapper carries an option
// it does not take or more than seven wrappers stand in front.
std::vector<std::string> effective_argv(const shell_ast::ShellCommand& cmd);
// The process-scan guard's pieces with white space collapsed and its redirection markers put back.
std::vector<std::string> normalise_scan_commands(const std::vector<std::string>& pieces);

}  // namespace dorv::block_bad_cmd
