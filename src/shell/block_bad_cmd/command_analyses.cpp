/*
 * Finds a request by text, dialect, directory and home in a plain list and runs the analysis on a
 * miss, handing out a reference that lives as long as the record.
 */
#include "shell/block_bad_cmd/command_analyses.hpp"

#include "common/env.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"

namespace dorv::block_bad_cmd {

// The list grows inside a const method without a lock, so threads sharing one record need locking
// of their own.
const shell_ast::ParsedShellCommand& CommandAnalyses::get(
    std::string_view text, shell_ast::ShellDialect dialect, const std::optional<std::string>& cwd,
    const std::optional<std::string>& home) const {
  // No home means the process's own, so both requests share one analysis.
  const std::optional<std::string> seed_home = home ? home : common::env::get_nonempty("HOME");
  const std::string_view seed_cwd = cwd ? std::string_view(*cwd) : std::string_view();
  for (const Entry& e : entries_)
    if (e.dialect == dialect && e.text == text && e.cwd == seed_cwd && e.home == seed_home)
      return *e.parsed;
  auto parsed = std::make_unique<shell_ast::ParsedShellCommand>(
      block_bad_cmd_rm_override::parse_command_with_home(text, dialect, cwd, seed_home));
  // The key is stored as owned strings, since the caller's views may not outlive the call.
  entries_.push_back(
      {std::string(text), dialect, std::string(seed_cwd), seed_home, std::move(parsed)});
  return *entries_.back().parsed;
}

}  // namespace dorv::block_bad_cmd
