#pragma once
// The analyser of Windows command-prompt text: percent expansion, carets, quotes, operators and
// redirections done by hand (no grammar), with set/cd/pushd/popd tracked in the ShellEnv.
#include <string_view>

#include "shell/shell_ast/env.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::shell_ast::cmd {

void analyze_cmd(std::string_view text, ShellEnv& env, const WalkContext& ctx,
                 ShellCommandBuilder& out);

}  // namespace dorv::shell_ast::cmd
