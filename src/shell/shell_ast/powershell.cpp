/*
 * Walks the syntax tree of a PowerShell text and records the commands it would run, with words
 * resolved as far as tracked variables and the directory allow. analyze_powershell parses and
 * starts walk, which picks a handler by node kind; handlers recurse through walk_guarded and read
 * operands through expression_words. The Walker shares the text, builder and recursion depth,
 * while the WalkContext is copied and adjusted on the way down. Statements in sequence change one
 * ShellEnv in place. Substitutions, script blocks and definitions work on a copy; branches, and
 * loops that are not unrolled, are joined with the state before them.
 */
#include "shell/shell_ast/powershell.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "shell/shell_ast/bash.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/paths.hpp"
#include "shell/shell_ast/text.hpp"
#include "shell/shell_ast/ts.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::shell_ast::powershell {

namespace {

// Walker::depth starts at 1, and both walk_guarded and expression_words stop once it exceeds this,
// which bounds the recursion on the native stack.
constexpr std::uint64_t kMaxDepth = 199;
// Tested before a substitution is entered: one met at depth 7 is still walked and its commands get
// depth 8, while one met at depth 8 is not walked.
constexpr std::uint64_t kMaxSubstitutionDepth = 7;
// The longest literal list a foreach is unrolled for. The builder's unroll_budget limits the whole
// analysis on top of this.
constexpr std::size_t kMaxUnroll = 16;

// Entries must be lower case, since expand_variable folds the name before it searches. A variable
// listed here stays dynamic even if the text assigned it a value.
constexpr std::array<std::string_view, 18> kAutomatic = {"_",
                                                         "?",
                                                         "^",
                                                         "$",
                                                         "args",
                                                         "this",
                                                         "true",
                                                         "null",
                                                         "input",
                                                         "error",
                                                         "false",
                                                         "psitem",
                                                         "matches",
                                                         "lastexitcode",
                                                         "pscommandpath",
                                                         "pwd",
                                                         "psscriptroot",
                                                         "myinvocation"};

// src must be the very text that was parsed, because node offsets index into it. Whoever raises
// depth has to lower it again on the way out, or later siblings would hit the limit too early.
struct Walker {
  std::string_view src;
  ShellCommandBuilder& out;
  std::uint64_t depth = 1;
};

void walk(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx);
std::vector<ShellWord> expression_words(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx);
ShellWord expression_word(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx);

std::string_view text_of(const Walker& w, TSNode n) {
  return ts::node_text(w.src, n);
}

// A node past the limit is skipped with everything below it; the capped flag tells readers that
// commands may be missing.
void walk_guarded(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  if (w.depth > kMaxDepth) {
    w.out.set_nesting_capped();
    return;
  }
  ++w.depth;
  walk(w, n, env, ctx);
  --w.depth;
}

void walk_children(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  for (TSNode c : ts::named_children(n)) walk_guarded(w, c, env, ctx);
}

// Searches depth first in text order and tests n itself as well. The explicit stack keeps this
// search off the recursion limit.
std::optional<TSNode> find_first_of_kind(TSNode n, std::string_view kind) {
  std::vector<TSNode> stack{n};
  while (!stack.empty()) {
    const TSNode x = stack.back();
    stack.pop_back();
    if (ts::is_kind(x, kind)) return x;
    auto kids = ts::named_children(x);
    // Children are pushed last to first so that the leftmost one is popped next.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return std::nullopt;
}

// The grammar nests a plain value in a chain of operator levels. A level with one named child does
// nothing and is peeled off; one with two, such as the sum in `$a + 1`, is a real operation and is
// returned as it is.
TSNode unwrap_expression(TSNode n) {
  static constexpr std::array<std::string_view, 20> kWrappers = {
      "pipeline",
      "pipeline_chain",
      "logical_expression",
      "bitwise_expression",
      "comparison_expression",
      "additive_expression",
      "multiplicative_expression",
      "format_expression",
      "range_expression",
      "unary_expression",
      "argument_expression",
      "logical_argument_expression",
      "bitwise_argument_expression",
      "comparison_argument_expression",
      "additive_argument_expression",
      "multiplicative_argument_expression",
      "format_argument_expression",
      "range_argument_expression",
      "left_assignment_expression",
      "array_literal_expression"};
  while (std::find(kWrappers.begin(), kWrappers.end(), ts::kind(n)) != kWrappers.end() &&
         ts_node_named_child_count(n) == 1) {
    n = ts_node_named_child(n, 0);
  }
  return n;
}

// Records what the substitution runs and returns its source text as a dynamic word, since the
// output cannot be known. The construct is noted before the depth check, so it is kept even where
// the inside is not walked.
ShellWord substitution_word(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const std::uint64_t d = ctx.substitution_depth;
  w.out.push_construct(ctx, ShellConstruct::of(ConstructKind::CommandSubstitution));
  if (d > kMaxSubstitutionDepth) {
    w.out.set_nesting_capped();
  } else {
    // Assignments and directory changes inside act on this copy and do not reach the caller's
    // environment.
    ShellEnv copy = env.clone();
    const WalkContext inner = ctx.nested(ExecScope::Substitution);
    // A bare command or pipeline used as a value is itself what runs; walking only its children
    // would never record it.
    if (ts::is_kind(n, "command") || ts::is_kind(n, "pipeline") ||
        ts::is_kind(n, "pipeline_chain")) {
      walk_guarded(w, n, copy, inner);
    } else {
      walk_children(w, n, copy, inner);
    }
  }
  return ShellWord::dynamic(std::string(text_of(w, n)), DynamicReason::Substitution);
}

// Nothing is expanded; a doubled quote stands for one, so `'it''s'` becomes `it's`. The size test
// keeps a lone quote from being taken for both ends.
ShellWord verbatim_string(std::string_view t) {
  if (t.size() > 1 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    out.push_back(t[i]);
    if (t[i] == '\'' && i + 1 < t.size() && t[i + 1] == '\'') ++i;
  }
  return ShellWord::literal(std::move(out));
}

// Cuts at the two ends alone: quotes inside the body stay as written, doubled ones too.
ShellWord verbatim_here_string(std::string_view t) {
  while (t.size() >= 2 && t.substr(0, 2) == "@'") t.remove_prefix(2);
  while (t.size() >= 2 && t.substr(t.size() - 2) == "'@") t.remove_suffix(2);
  while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  return ShellWord::literal(std::string(t));
}

// Builds the value by alternating between the gaps, which are unescaped, and the embedded child
// nodes, which are evaluated. With `$x` known as 1, `"a$x-b"` gives a, 1 and -b, joined to the
// literal `a1-b`. One dynamic piece makes the whole word dynamic.
ShellWord expandable_string(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const std::string_view t = text_of(w, n);
  // Length of the delimiter on either side: two bytes for a here-string, one for an ordinary
  // string.
  const std::uint32_t k = t.size() >= 2 && t[0] == '@' && t[1] == '"' ? 2 : 1;
  const std::uint32_t start = ts_node_start_byte(n) + k;
  const std::uint32_t end_raw = ts_node_end_byte(n);
  // The offsets are unsigned: the comparison avoids wrapping below zero, and max keeps the range
  // from ending before it starts.
  const std::uint32_t end = std::max(start, end_raw >= k ? end_raw - k : 0);
  if (t.empty() || end > w.src.size()) return ShellWord::literal("");
  std::string out;
  std::uint8_t reason = kNoDynamicYet;
  std::uint32_t pos = start;
  for (TSNode c : ts::named_children(n)) {
    const std::uint32_t cs = ts_node_start_byte(c);
    const std::uint32_t ce = ts_node_end_byte(c);
    // A child that overlaps text already consumed or reaches into the closing delimiter is not
    // evaluated; its text then counts as part of the next gap.
    if (cs < pos || ce > end) continue;
    out += unescape_expandable(w.src.substr(pos, cs - pos));
    const ShellWord cw = expression_word(w, c, env, ctx);
    out += cw.text;
    // The first dynamic piece decides the reason; later ones do not replace it.
    if (cw.is_dynamic() && reason == kNoDynamicYet) reason = static_cast<std::uint8_t>(cw.reason);
    pos = ce;
  }
  if (pos < end) out += unescape_expandable(w.src.substr(pos, end - pos));
  if (reason == kNoDynamicYet) return ShellWord::literal(std::move(out));
  return ShellWord::dynamic(std::move(out), static_cast<DynamicReason>(reason));
}

// Parentheses around a plain variable or literal are seen through, so `($x)` has the value of
// `$x`. Other contents, as in `(Get-Date)`, are walked as a substitution under the text of n,
// parentheses included.
ShellWord parenthesised_value(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  TSNode v = n;
  if (ts::is_kind(n, "parenthesized_expression")) {
    if (ts_node_named_child_count(n) == 0) return substitution_word(w, n, env, ctx);
    v = ts_node_named_child(n, 0);
  }
  const TSNode u = unwrap_expression(v);
  const std::string_view k = ts::kind(u);
  if (k == "variable" || k == "real_literal" || k == "string_literal" || k == "integer_literal") {
    return expression_word(w, u, env, ctx);
  }
  return substitution_word(w, n, env, ctx);
}

// Gives the value of a single node. Callers that may meet a list go through expression_words
// instead, which unwraps the node first and can return several words.
ShellWord expression_word(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const std::string_view k = ts::kind(n);
  const std::string_view t = text_of(w, n);
  if (k == "variable" || k == "braced_variable") return expand_variable(t, env);
  if (k == "simple_name" || k == "generic_token" || k == "real_literal" || k == "integer_literal" ||
      k == "decimal_integer_literal" || k == "hexadecimal_integer_literal") {
    return expand_bare_word(t, env);
  }
  if (k == "string_literal") {
    if (ts_node_named_child_count(n) == 0) return ShellWord::literal("");
    return expression_word(w, ts_node_named_child(n, 0), env, ctx);
  }
  if (k == "verbatim_string_characters") return verbatim_string(t);
  if (k == "verbatim_here_string_characters") return verbatim_here_string(t);
  if (k == "expandable_string_literal" || k == "expandable_here_string_literal") {
    return expandable_string(w, n, env, ctx);
  }
  if (k == "sub_expression") return substitution_word(w, n, env, ctx);
  if (k == "command" || k == "pipeline" || k == "pipeline_chain" ||
      k == "parenthesized_expression") {
    return parenthesised_value(w, n, env, ctx);
  }
  // For an expression that is not evaluated the value is given up, but its children are still
  // walked so that commands inside are recorded. The copy keeps their side effects away from env.
  ShellEnv copy = env.clone();
  walk_children(w, n, copy, ctx);
  return ShellWord::dynamic(std::string(t), DynamicReason::Unsupported);
}

// Flattens arrays into separate words: `'a','b'` gives two, and nested lists are spread in order.
// Past the depth limit the node comes back as one unsupported word, so a caller there still gets
// something to record.
std::vector<ShellWord> expression_words(Walker& w, TSNode n, ShellEnv& env,
                                        const WalkContext& ctx) {
  if (w.depth > kMaxDepth) {
    w.out.set_nesting_capped();
    return {ShellWord::dynamic(std::string(text_of(w, n)), DynamicReason::Unsupported)};
  }
  ++w.depth;
  std::vector<ShellWord> out;
  const TSNode u = unwrap_expression(n);
  if (ts::is_kind(u, "array_expression")) {
    // The elements sit two levels down, below an intermediate node, hence the nested loop.
    for (TSNode c : ts::named_children(u)) {
      for (TSNode g : ts::named_children(c)) {
        for (auto& x : expression_words(w, g, env, ctx)) out.push_back(std::move(x));
      }
    }
  } else if (ts::is_kind(u, "array_literal_expression")) {
    for (TSNode c : ts::named_children(u)) {
      for (auto& x : expression_words(w, c, env, ctx)) out.push_back(std::move(x));
    }
  } else {
    out.push_back(expression_word(w, u, env, ctx));
  }
  --w.depth;
  return out;
}

// Handles both a group of redirections, by recursing into its members, and a single one. env is
// const because a target is expanded as a bare word and nothing in it is walked.
void collect_redirections(Walker& w, TSNode n, const ShellEnv& env,
                          std::vector<ShellRedirect>& out) {
  if (ts::is_kind(n, "redirections")) {
    for (TSNode c : ts::named_children(n)) collect_redirections(w, c, env, out);
    return;
  }
  std::string op;
  std::optional<TSNode> target;
  for (TSNode c : ts::named_children(n)) {
    if (ts::is_kind(c, "file_redirection_operator") ||
        ts::is_kind(c, "merging_redirection_operator")) {
      op += common::utf8::trim_white_space(text_of(w, c));
    } else {
      target = c;
    }
  }
  // Has to be computed before op is moved from below. Without a target node the text after the
  // last `&` serves as target: for `2>&1` that is position 2, so the target is `1`. An operator
  // without `&` becomes its own target.
  ShellWord tw = target ? expand_bare_word(common::utf8::trim_white_space(text_of(w, *target)), env)
                        : ShellWord::literal(op.substr(
                              op.rfind('&') == std::string::npos ? 0 : op.rfind('&') + 1));
  out.push_back({std::move(op), std::move(tw)});
}

// Gathers words, records the command, walks its script blocks, and then applies its effect on the
// directory or looks for commands within its arguments. Substitutions among the words are walked
// while gathering, so their commands come before this one in the output.
void command(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  CommandParts parts;
  std::vector<TSNode> blocks;
  // Keeps word_sources parallel to words: when one argument expands to several words, its source
  // text is repeated for each of them.
  auto add = [&](std::vector<ShellWord> ws, std::string_view src) {
    for (auto& x : ws) {
      parts.words.push_back(std::move(x));
      parts.word_sources.emplace_back(src);
    }
  };
  for (TSNode c : ts::named_children(n)) {
    const std::string_view k = ts::kind(c);
    if (k == "command_name" || k == "path_command_name") {
      add({expand_bare_word(text_of(w, c), env)}, text_of(w, c));
    } else if (k == "command_name_expr") {
      const TSNode x = ts_node_named_child_count(c) > 0 ? ts_node_named_child(c, 0) : c;
      if (ts::is_kind(x, "path_command_name")) {
        add({expand_bare_word(text_of(w, x), env)}, text_of(w, x));
      } else {
        add(expression_words(w, x, env, ctx), text_of(w, x));
      }
    } else if (k == "command_elements") {
      for (TSNode e : ts::named_children(c)) {
        const std::string_view ek = ts::kind(e);
        const std::string_view et = text_of(w, e);
        if (ek == "comment" || ek == "command_argument_sep") continue;
        if (ek == "redirection" || ek == "redirections") {
          collect_redirections(w, e, env, parts.redirects);
        } else if (ek == "generic_token") {
          add({expand_bare_word(et, env)}, et);
        } else if (ek == "command_parameter") {
          // A parameter is kept as written, without expansion.
          add({ShellWord::literal(std::string(et))}, et);
        } else {
          const TSNode u = unwrap_expression(e);
          if (ts::is_kind(u, "script_block_expression")) {
            // The block still takes its place in the word list, so the positions of later
            // arguments stay right. Its body is walked after the command has been recorded.
            add({ShellWord::dynamic(std::string(et), DynamicReason::Unsupported)}, et);
            blocks.push_back(u);
          } else {
            add(expression_words(w, e, env, ctx), et);
          }
        }
      }
    }
  }
  parts.text = std::string(text_of(w, n));
  const bool recorded = w.out.push_command(std::move(parts), env, ctx);
  std::vector<ShellWord> words;
  std::optional<std::string> name;
  if (recorded) {
    // A copy, not a reference: walking the blocks below pushes more commands, and the vector may
    // move its elements.
    words = w.out.out.commands.back().words;
    // A dynamic first word leaves the name unset, as what would run is unknown; the steps below
    // that depend on the name are then skipped.
    if (words[0].is_literal()) name = command_words::unquoted_basename_lower(words[0].text);
  }
  WalkContext block_ctx = ctx;
  // These commands run their block once per input object, so commands in the block are marked as
  // being inside a loop, as for a foreach statement.
  if (name && !blocks.empty() &&
      (*name == "%" || *name == "?" || *name == "where" || *name == "foreach" ||
       *name == "where-object" || *name == "foreach-object")) {
    w.out.push_loop_kind(LoopKind::ForEach);
    block_ctx.loop_kind = LoopKind::ForEach;
  }
  for (TSNode b : blocks) {
    w.out.push_construct(ctx, ShellConstruct::of(ConstructKind::BraceGroup));
    // Blocks start from the same environment and do not see one another's changes.
    ShellEnv copy = env.clone();
    walk_guarded(w, b, copy, block_ctx);
  }
  if (!name) return;
  // A name implies at least one word, so skipping the first is within bounds.
  const std::span<const ShellWord> args(words.data() + 1, words.size() - 1);
  // Comes after push_command, so a `cd` is recorded with the directory it started in and later
  // commands see the new one.
  if (command_words::apply_dir_change_builtin(ShellDialect::PowerShell, *name, args, env)) return;
  words::analyze_inner_commands(words, env, ctx, w.out);
}

// Comments are left out before counting, so they neither make a pipeline nor shift the stage
// numbers. `a | b | c` gives stages 0, 1 and 2 of 3 under one id. The stages share env, so a
// change in one is seen by the next.
void pipeline_chain(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  std::vector<TSNode> stages;
  for (TSNode c : ts::named_children(n)) {
    if (!ts::is_kind(c, "comment")) stages.push_back(c);
  }
  if (stages.size() >= 2) {
    const std::uint64_t id = w.out.next_pipeline_id();
    for (std::size_t i = 0; i < stages.size(); ++i) {
      WalkContext c = ctx;
      c.pipeline = PipelinePosition{id, i, stages.size()};
      walk_guarded(w, stages[i], env, c);
    }
  } else if (stages.size() == 1) {
    // A lone stage draws no id and keeps the position handed down in ctx, if there is one.
    walk_guarded(w, stages[0], env, ctx);
  }
}

// Walks header and body once, then joins the result with the state before the loop, because the
// body may not have run. What the two states disagree on is not relied on afterwards.
void walk_loop(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx, LoopKind kind,
               std::string_view keyword) {
  w.out.push_construct(ctx, ShellConstruct::keyword_of(std::string(keyword)));
  w.out.push_loop_kind(kind);
  ShellEnv before = env.clone();
  WalkContext c = ctx;
  c.loop_kind = kind;
  walk_children(w, n, env, c);
  env.merge({std::move(before), env.clone()});
}

// Walks the children one by one, each from the state at entry, so that one alternative does not
// see what another assigned.
void walk_branches(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx,
                   std::string_view keyword) {
  w.out.push_construct(ctx, ShellConstruct::keyword_of(std::string(keyword)));
  const ShellEnv entry = env.clone();
  // The entry state takes part in the join as well, for the case that no alternative runs.
  std::vector<ShellEnv> states{entry};
  for (TSNode c : ts::named_children(n)) {
    ShellEnv branch = entry.clone();
    walk_guarded(w, c, branch, ctx);
    states.push_back(std::move(branch));
  }
  env.merge(states);
}

// Unrolls the loop when the collection is a short list of known words: `foreach ($f in 'a','b') {
// del $f }` records `del a` and `del b`. Otherwise the body is walked once with the variable
// unknown.
void foreach_statement(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const auto kids = ts::named_children(n);
  std::size_t var_at = kids.size();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (ts::is_kind(kids[i], "variable")) {
      var_at = i;
      break;
    }
  }
  // Without a variable among the direct children there is nothing to bind, so this is handled as a
  // plain loop.
  if (var_at == kids.size()) {
    walk_loop(w, n, env, ctx, LoopKind::ForEach, "foreach");
    return;
  }
  w.out.push_construct(ctx, ShellConstruct::keyword_of("foreach"));
  w.out.push_loop_kind(LoopKind::ForEach);
  const std::string var(text_of(w, kids[var_at]));
  std::optional<TSNode> body;
  for (TSNode c : kids) {
    if (ts::is_kind(c, "statement_block")) {
      body = c;
      break;
    }
  }
  std::optional<TSNode> collection;
  // The collection is the first child after the variable that is neither a loop parameter nor the
  // body.
  for (std::size_t i = var_at + 1; i < kids.size(); ++i) {
    if (ts::is_kind(kids[i], "foreach_parameter")) continue;
    if (body && ts_node_eq(kids[i], *body)) continue;
    collection = kids[i];
    break;
  }
  WalkContext c = ctx;
  c.loop_kind = LoopKind::ForEach;
  if (collection) {
    // Evaluated with ctx rather than c: the collection is computed once, before the loop begins.
    const auto items = expression_words(w, *collection, env, ctx);
    const bool literal =
        std::all_of(items.begin(), items.end(), [](const ShellWord& x) { return x.is_literal(); });
    // take_unroll stands last because it spends budget, which a list refused by the other tests
    // must not do. Two nested loops of 16 items start at 256: the outer takes 16, fifteen inner
    // loops use up the other 240, and the sixteenth is walked once with its variable unknown.
    if (!items.empty() && items.size() <= kMaxUnroll && literal &&
        w.out.take_unroll(items.size())) {
      for (const auto& item : items) {
        assign_variable(var, item, env);
        if (body) walk_guarded(w, *body, env, c);
      }
      // No join here: the list is not empty, so the state after the last pass stands, with the
      // variable still holding the last item.
      return;
    }
  }
  ShellEnv before = env.clone();
  assign_variable(var, ShellWord::dynamic(var, DynamicReason::UnknownValue), env);
  if (body) walk_guarded(w, *body, env, c);
  env.merge({std::move(before), env.clone()});
}

// Defining a function or class does not run its body, so the walk uses a copy and marks the
// commands as belonging to a function body.
void definition(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  w.out.push_construct(ctx, ShellConstruct::of(ConstructKind::FunctionDefinition));
  ShellEnv copy = env.clone();
  WalkContext c = ctx;
  c.scope = ExecScope::FunctionBody;
  walk_children(w, n, copy, c);
}

void assignment(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const auto kids = ts::named_children(n);
  if (kids.empty()) return;
  // The leftmost variable on the left side is taken as the one being changed.
  const auto target = find_first_of_kind(kids[0], "variable");
  std::optional<std::string> op;
  for (TSNode c : kids) {
    if (ts::is_kind(c, "assignement_operator")) {
      op = std::string(common::utf8::trim_white_space(text_of(w, c)));
      break;
    }
  }
  ShellWord value = ShellWord::dynamic(std::string(text_of(w, n)), DynamicReason::Unsupported);
  // The right side is evaluated before the target is checked, so its commands are recorded even
  // when no variable is found.
  if (kids.size() >= 2) {
    value =
        collapse_value_words(expression_words(w, kids.back(), env, ctx), text_of(w, kids.back()));
  }
  if (!target) return;
  const std::string tt(text_of(w, *target));
  // The reported name has no scope: `$env:PATH` is noted as `PATH`.
  if (auto v = parse_variable_name(tt)) w.out.note_modified_variable(v->name);
  if (op && *op == "=") {
    assign_variable(tt, std::move(value), env);
  } else {
    // A compound operator such as `+=` is not computed. The old value must not survive it either,
    // so the variable becomes unknown.
    assign_variable(tt, ShellWord::dynamic(tt, DynamicReason::UnknownValue), env);
  }
}

// Sends a node to its handler. Kinds without one are transparent: their children are walked in the
// same environment, so commands are found at whatever level they sit.
void walk(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const std::string_view k = ts::kind(n);
  if (k == "ERROR") {
    WalkContext c = ctx;
    // Stays set for the whole subtree, so commands recovered from broken text can be told from
    // properly parsed ones.
    c.in_error = true;
    walk_children(w, n, env, c);
  } else if (k == "comment") {
  } else if (k == "command") {
    command(w, n, env, ctx);
  } else if (k == "pipeline_chain") {
    pipeline_chain(w, n, env, ctx);
  } else if (k == "sub_expression") {
    // The resulting word is dropped; the call is made for the commands it records.
    substitution_word(w, n, env, ctx);
  } else if (k == "assignment_expression") {
    assignment(w, n, env, ctx);
  } else if (k == "if_statement") {
    walk_branches(w, n, env, ctx, "if");
  } else if (k == "try_statement") {
    walk_branches(w, n, env, ctx, "try");
  } else if (k == "switch_statement") {
    walk_branches(w, n, env, ctx, "switch");
  } else if (k == "while_statement") {
    walk_loop(w, n, env, ctx, LoopKind::While, "while");
  } else if (k == "do_statement") {
    walk_loop(w, n, env, ctx, LoopKind::DoLoop, "do");
  } else if (k == "for_statement") {
    bool cond = false;
    // A `for` without a condition has nothing in its header to end it and is reported as its own
    // loop kind.
    for (TSNode c : ts::named_children(n)) cond = cond || ts::is_kind(c, "for_condition");
    walk_loop(w, n, env, ctx, cond ? LoopKind::CStyleFor : LoopKind::CStyleForever, "for");
  } else if (k == "foreach_statement") {
    foreach_statement(w, n, env, ctx);
  } else if (k == "function_statement" || k == "class_statement") {
    definition(w, n, env, ctx);
  } else {
    walk_children(w, n, env, ctx);
  }
}

// The grammar wraps a text of nothing but comments in an error node; that text is no error.
bool only_comments(TSNode root) {
  if (!ts::is_kind(root, "ERROR")) return false;
  // Looks at all children, not just the named ones, so a stray token still counts as an error.
  const auto kids = ts::children(root);
  return std::all_of(kids.begin(), kids.end(), [](TSNode k) { return ts::is_kind(k, "comment"); });
}

// The colon is included so that a scope prefix such as `env:` is read as part of the name.
bool is_var_char(char c) {
  return common::ascii::is_alnum(c) || c == '_' || c == ':';
}

}  // namespace

// A tree with errors is still walked after the error is noted, so the commands that can be made
// out are recorded. env is updated in place and afterwards holds the state at the end of the text.
void analyze_powershell(std::string_view text, ShellEnv& env, const WalkContext& ctx,
                        ShellCommandBuilder& out) {
  // The nodes point into the tree, so parsed has to outlive the walk.
  auto parsed = ts::parse(ts::Grammar::PowerShell, text);
  if (!parsed.tree) {
    if (parsed.gave_up)
      out.set_parser_gave_up();
    else
      out.set_parse_error();
    return;
  }
  const TSNode root = parsed.tree->root();
  if (ts_node_has_error(root) && !only_comments(root)) {
    out.set_parse_error();
    out.set_quote_error(bash::first_quote_error(root, text));
  }
  Walker w{text, out, 1};
  walk(w, root, env, ctx);
}

// Splits a token into scope and name: `${env:PATH}` loses its braces, the part before the colon is
// `env`, and the result is the environment variable `PATH`. The scope is compared without regard
// to case, while the name keeps its spelling. An unlisted prefix yields nothing.
std::optional<VariableName> parse_variable_name(std::string_view t) {
  if (t.empty() || t[0] != '$') return std::nullopt;
  std::string_view n = t.substr(1);
  if (!n.empty() && n[0] == '{') {
    if (t == "${") {
      n = "{";
    } else if (t.size() >= 3 && t.back() == '}') {
      n = t.substr(2, t.size() - 3);
    }
  }
  const auto colon = n.find(':');
  if (colon == std::string_view::npos) return VariableName{false, std::string(n)};
  const std::string scope = common::ascii::lower(n.substr(0, colon));
  const std::string rest(n.substr(colon + 1));
  if (scope == "env") return VariableName{true, rest};
  // These scopes are dropped, so `$global:x` and `$x` refer to the same tracked variable.
  if (scope == "local" || scope == "using" || scope == "script" || scope == "global" ||
      scope == "private") {
    return VariableName{false, rest};
  }
  return std::nullopt;
}

ShellWord expand_variable(std::string_view token, const ShellEnv& env) {
  const auto v = parse_variable_name(token);
  if (!v) return ShellWord::dynamic(std::string(token), DynamicReason::Unsupported);
  std::string key;
  if (v->is_env) {
    key = v->name;
  } else {
    const std::string lower = common::ascii::lower(v->name);
    if (std::find(kAutomatic.begin(), kAutomatic.end(), lower) != kAutomatic.end()) {
      return ShellWord::dynamic(std::string(token), DynamicReason::SpecialVariable);
    }
    // The prefix keeps shell variables apart from environment variables in the one map: `$path` is
    // stored under `ps:path`, `$env:PATH` under `PATH`. assign_variable has to build its keys the
    // same way.
    key = "ps:" + v->name;
  }
  const ShellWord* found = env.lookup(key);
  if (found == nullptr)
    return ShellWord::dynamic(std::string(token), DynamicReason::UnknownVariable);
  if (found->is_literal()) return *found;
  // The token is returned as written, not the stored text, but with the stored reason.
  return ShellWord::dynamic(std::string(token), found->reason);
}

std::string unescape_expandable(std::string_view t) {
  std::string step;
  step.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '`') {
      step.push_back(t[i]);
      continue;
    }
    // A backtick at the very end has nothing to escape and is dropped.
    if (i + 1 >= t.size()) break;
    const char nx = t[++i];
    switch (nx) {
      case '0':
        step.push_back('\0');
        break;
      case 'n':
        step.push_back('\n');
        break;
      case 'r':
        step.push_back('\r');
        break;
      case 't':
        step.push_back('\t');
        break;
      default:
        // An escape without a special meaning stands for the character itself.
        step.push_back(nx);
    }
  }
  std::string out;
  out.reserve(step.size());
  for (std::size_t i = 0; i < step.size(); ++i) {
    out.push_back(step[i]);
    // A doubled double quote counts as one: `a""b` becomes `a"b`.
    if (step[i] == '"' && i + 1 < step.size() && step[i + 1] == '"') ++i;
  }
  return out;
}

// Expands variables inside an unquoted word. With `$d` known as `C:\a` and `$u` not set, `$d\$u`
// becomes the text `C:\a\$u`, marked dynamic because of the unknown variable.
ShellWord expand_bare_word(std::string_view t, const ShellEnv& env) {
  if (t.empty()) return ShellWord::literal("");
  if (t[0] == '~') {
    if (auto e = paths::expand_tilde(t, env.home_dir())) return ShellWord::literal(std::move(*e));
  }
  if (t.find('$') == std::string_view::npos) return ShellWord::literal(unescape_expandable(t));
  std::string out;
  std::uint8_t reason = kNoDynamicYet;
  std::size_t pos = 0;
  while (true) {
    const std::size_t d = t.find('$', pos);
    if (d == std::string_view::npos) {
      out += unescape_expandable(t.substr(pos));
      break;
    }
    out += unescape_expandable(t.substr(pos, d - pos));
    std::size_t end;
    if (d + 1 < t.size() && t[d + 1] == '{') {
      const std::size_t close = t.find('}', d + 2);
      // An unclosed brace takes the rest of the word as the token.
      end = close == std::string_view::npos ? t.size() : close + 1;
    } else if (d + 1 < t.size() && is_var_char(t[d + 1])) {
      // Takes name characters and colons, then gives trailing colons back to the text: `$a:`
      // expands `$a` and leaves `:`, while `$env:TEMP\x` stops at the backslash with `$env:TEMP`.
      end = d + 1;
      while (end < t.size() && is_var_char(t[end])) ++end;
      while (end > d + 1 && t[end - 1] == ':') --end;
      if (end == d + 1) {  // only colons followed
        out.push_back('$');
        pos = d + 1;
        continue;
      }
    } else {
      out.push_back('$');
      pos = d + 1;
      continue;
    }
    const ShellWord v = expand_variable(t.substr(d, end - d), env);
    out += v.text;
    if (v.is_dynamic() && reason == kNoDynamicYet) reason = static_cast<std::uint8_t>(v.reason);
    pos = end;
  }
  if (reason == kNoDynamicYet) return ShellWord::literal(std::move(out));
  return ShellWord::dynamic(std::move(out), static_cast<DynamicReason>(reason));
}

// A token that parse_variable_name rejects changes nothing. Environment variables are marked
// exported, so the environment of a nested script keeps them; shell variables are not.
void assign_variable(std::string_view token, ShellWord value, ShellEnv& env) {
  const auto v = parse_variable_name(token);
  if (!v) return;
  env.set(v->is_env ? v->name : "ps:" + v->name, std::move(value),
          v->is_env ? ExportMode::Yes : ExportMode::No);
}

// A tracked variable holds one word. No words make an empty literal and one is kept, but a list
// such as `'a','b'` becomes a single dynamic word with the source text.
ShellWord collapse_value_words(std::vector<ShellWord> words, std::string_view text) {
  if (words.empty()) return ShellWord::literal("");
  if (words.size() == 1) return std::move(words[0]);
  return ShellWord::dynamic(std::string(text), DynamicReason::Unsupported);
}

}  // namespace dorv::shell_ast::powershell
