/*
 * Turns the parts gathered for a command into a recorded ShellCommand and adds redirects or a
 * here-document to commands recorded earlier. Those additions find their commands by an index into
 * out.commands and a substitution depth, so the commands have to be pushed first. Constructs are
 * kept for the outermost level alone.
 */
#include "shell/shell_ast/model.hpp"

#include "common/utf8.hpp"
#include "shell/shell_ast/env.hpp"
#include "shell/shell_ast/text.hpp"

namespace dorv::shell_ast {

ShellEnvSeed ShellEnvSeed::from_process(std::string cwd) {
  ShellEnvSeed seed;
  seed.cwd = std::move(cwd);
  seed.process = true;
  return seed;
}

bool ShellCommandBuilder::push_command(CommandParts parts, const ShellEnv& env,
                                       const WalkContext& ctx) {
  // Refusing a command without words is what lets readers use words[0] unchecked.
  if (parts.words.empty()) return false;
  ShellCommand c;
  c.pipeline = ctx.pipeline;
  c.words = std::move(parts.words);
  c.word_sources = std::move(parts.word_sources);
  c.assignments = std::move(parts.assignments);
  c.redirects = std::move(parts.redirects);
  const std::string_view trimmed = common::utf8::trim_white_space(parts.text);
  if (trimmed.size() == parts.text.size()) {
    // trimmed is a view into parts.text, so it must not be read after this move.
    c.text = std::move(parts.text);
  } else {
    c.text = std::string(trimmed);
  }
  // A snapshot: a command that changes the directory has to be pushed before env is updated.
  c.cwd = env.pwd;
  c.substitution_depth = ctx.substitution_depth;
  c.context = {ctx.background, ctx.in_error, ctx.scope, ctx.loop_kind};
  out.commands.push_back(std::move(c));
  return true;
}

void ShellCommandBuilder::push_construct(const WalkContext& ctx, ShellConstruct c) {
  if (ctx.substitution_depth == 0) out.constructs.push_back(std::move(c));
}

void ShellCommandBuilder::add_redirects_from(std::size_t start, std::uint64_t depth,
                                             const std::vector<ShellRedirect>& redirects) {
  if (redirects.empty()) return;
  for (std::size_t i = start; i < out.commands.size(); ++i) {
    auto& c = out.commands[i];
    // In `{ a $(b); } > f` the redirect belongs to a, not to b one level deeper.
    if (c.substitution_depth != depth) continue;
    c.redirects.insert(c.redirects.end(), redirects.begin(), redirects.end());
  }
}

void ShellCommandBuilder::attach_heredoc(std::size_t start, std::uint64_t depth,
                                         const std::string& body) {
  for (std::size_t i = start; i < out.commands.size(); ++i) {
    auto& c = out.commands[i];
    if (c.substitution_depth != depth) continue;
    if (!c.heredoc) c.heredoc = body;
    return;
  }
}

}  // namespace dorv::shell_ast
