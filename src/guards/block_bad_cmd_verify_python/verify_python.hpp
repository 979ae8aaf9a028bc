#pragma once
// Whether the first simple command of a bash line is a small straight-line Python script (python
// -c, or a Python here-document) that writes a source file inside the repository: the agent habit
// of editing files with inline Python instead of an edit tool. The verification-ratio guard counts
// such a command as an edit; anything this reader cannot read with certainty is no edit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_verify_python {

struct PythonEditContext {
  std::string repo_root;  // canonical
  std::string command;    // the whole command text
};

bool first_command_is_python_edit(const PythonEditContext& ctx,
                                  const std::vector<shell_ast::ShellCommand>& commands);
bool is_repo_source_file(std::string_view path, std::string_view cwd, std::string_view repo_root);
bool is_quoted_heredoc_on_first_line(const std::vector<shell_ast::ShellRedirect>& redirects,
                                     std::string_view command);
bool is_usable_name(std::string_view name);
bool is_write_mode(std::string_view mode);

}  // namespace dorv::block_bad_cmd_verify_python
