#pragma once
// The bash analyser: tree-sitter-bash tree walked as a small abstract interpreter over a ShellEnv,
// recording every simple command the text could run.
#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_ast/env.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::shell_ast::bash {

void analyze_bash(std::string_view text, ShellEnv& env, const WalkContext& ctx,
                  ShellCommandBuilder& out);

// The kind of the first missing or error node in document order (OtherSyntax when none).
QuoteError first_quote_error(TSNode root, std::string_view src);

// The node's text in `src`, empty when it is not valid UTF-8.
std::string_view node_text(std::string_view src, TSNode n);

// Plain-text pieces of word evaluation.
std::string unescape_unquoted(std::string_view t);
std::vector<ShellWord> split_fields(std::string_view t);
// Single-quotes one argument for display unless it needs no quoting.
std::string quote_word(std::string_view t);

}  // namespace dorv::shell_ast::bash
