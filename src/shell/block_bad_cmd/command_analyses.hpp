#pragma once
// The shell analyses of one hook event. Every guard reads the call's command through one record,
// so a command is analysed once however many guards look at it; a guard that needs another view
// (a rewritten command, another dialect, no working directory) gets it made once too.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd {

class CommandAnalyses {
 public:
  // The analysis of the text in the dialect, seeded as `parse_command_with_home` seeds it, with
  // the process's HOME standing for a missing home. Made on the first request; never fails.
  const shell_ast::ParsedShellCommand& get(std::string_view text, shell_ast::ShellDialect dialect,
                                           const std::optional<std::string>& cwd,
                                           const std::optional<std::string>& home) const;
  // How many analyses this record has made.
  std::size_t made() const { return entries_.size(); }

 private:
  struct Entry {
    std::string text;
    shell_ast::ShellDialect dialect;
    std::string cwd;  // no working directory and an empty one seed alike
    std::optional<std::string> home;
    std::unique_ptr<shell_ast::ParsedShellCommand> parsed;  // stable while entries grow
  };
  mutable std::vector<Entry> entries_;
};

}  // namespace dorv::block_bad_cmd
