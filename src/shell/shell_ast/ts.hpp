#pragma once
// Thin helpers over the tree-sitter C API used by the bash and PowerShell analysers.
#include <tree_sitter/api.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" const TSLanguage* tree_sitter_bash(void);
extern "C" const TSLanguage* tree_sitter_powershell(void);

namespace dorv::shell_ast::ts {

// A parse tree; it outlives the parser that made it (parsers are kept per thread and reused).
class Tree {
 public:
  explicit Tree(TSTree* t) : tree_(t) {}
  Tree(Tree&& o) noexcept : tree_(o.tree_) { o.tree_ = nullptr; }
  Tree& operator=(Tree&&) = delete;
  Tree(const Tree&) = delete;
  ~Tree();
  TSNode root() const { return ts_tree_root_node(tree_); }

 private:
  TSTree* tree_ = nullptr;
};

enum class Grammar { Bash, PowerShell };

// Why the grammar cannot be used (an ABI outside what the analyser accepts), or nothing. The first
// failure is also reported once on standard error.
std::optional<std::string> grammar_problem(Grammar g);

// A parse of a whole text: the tree, or none with the reason.
struct Parse {
  std::optional<Tree> tree;
  // The grammar was usable but the parser gave up: its error recovery passed the parser's work
  // budget (a long text with mistakes), so the text is too complex to analyse. False when there
  // is a tree or the grammar was refused.
  bool gave_up = false;
};

// Parses the whole text with no previous tree.
Parse parse(Grammar g, std::string_view text);

inline std::string_view kind(TSNode n) {
  return ts_node_type(n);
}
inline bool is_kind(TSNode n, std::string_view k) {
  return kind(n) == k;
}
// The node's text cut from `src`; empty when out of range or not valid UTF-8.
std::string_view node_text(std::string_view src, TSNode n);

std::vector<TSNode> children(TSNode n);
std::vector<TSNode> named_children(TSNode n);
// Every child carrying the field name, in order.
std::vector<TSNode> field_children(TSNode n, std::string_view field);
inline std::optional<TSNode> field(TSNode n, std::string_view name) {
  TSNode c = ts_node_child_by_field_name(n, name.data(), static_cast<uint32_t>(name.size()));
  if (ts_node_is_null(c)) return std::nullopt;
  return c;
}

}  // namespace dorv::shell_ast::ts
