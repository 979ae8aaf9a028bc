#pragma once
// Thin helpers over the tree-sitter C API used by the bash and PowerShell analysers.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstring>
#include <iterator>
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

// Some children of one node, in order. The walk asks for the children of nearly every node and
// most have a few, so up to `kInline` of them are held without a heap block.
class Nodes {
 public:
  static constexpr std::size_t kInline = 6;
  using const_iterator = const TSNode*;
  using const_reverse_iterator = std::reverse_iterator<const TSNode*>;

  void push_back(TSNode n) {
    if (size_ < kInline && heap_.empty()) {
      inline_[size_++] = n;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.push_back(n);
    ++size_;
  }
  const TSNode* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TSNode& operator[](std::size_t i) const { return data()[i]; }
  const TSNode& front() const { return data()[0]; }
  const TSNode& back() const { return data()[size_ - 1]; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

 private:
  TSNode inline_[kInline]{};
  std::vector<TSNode> heap_;
  std::size_t size_ = 0;
};

Nodes children(TSNode n);
Nodes named_children(TSNode n);
// Every child carrying the field name, in order.
Nodes field_children(TSNode n, std::string_view field);
inline std::optional<TSNode> field(TSNode n, std::string_view name) {
  TSNode c = ts_node_child_by_field_name(n, name.data(), static_cast<uint32_t>(name.size()));
  if (ts_node_is_null(c)) return std::nullopt;
  return c;
}

}  // namespace dorv::shell_ast::ts
