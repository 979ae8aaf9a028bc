#include "shell/shell_ast/ts.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "shell/shell_ast/text.hpp"

namespace dorv::shell_ast::ts {

Tree::~Tree() {
  if (tree_ != nullptr) ts_tree_delete(tree_);
}

namespace {

struct GrammarInfo {
  const char* name;
  const TSLanguage* (*language)();
  uint32_t min_abi;
  uint32_t max_abi;
};

GrammarInfo info(Grammar g) {
  if (g == Grammar::Bash) return {"bash", &tree_sitter_bash, 13, 15};
  return {"PowerShell", &tree_sitter_powershell, 15, 15};
}

std::optional<std::string> compute_problem(Grammar g) {
  const GrammarInfo gi = info(g);
  const uint32_t abi = ts_language_abi_version(gi.language());
  if (abi < gi.min_abi || abi > gi.max_abi) {
    std::string msg = std::string("shell analysis: the ") + gi.name + " grammar has ABI version " +
                      std::to_string(abi) + ", this build accepts " + std::to_string(gi.min_abi);
    if (gi.max_abi != gi.min_abi) msg += " to " + std::to_string(gi.max_abi);
    msg += "; every " + std::string(gi.name) + " command is reported as unparsed";
    return msg;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> grammar_problem(Grammar g) {
  static const std::optional<std::string> bash = compute_problem(Grammar::Bash);
  static const std::optional<std::string> pwsh = compute_problem(Grammar::PowerShell);
  const auto& p = g == Grammar::Bash ? bash : pwsh;
  static std::atomic<bool> reported[2] = {false, false};
  if (p && !reported[g == Grammar::Bash ? 0 : 1].exchange(true)) common::log::error("{}", *p);
  return p;
}

namespace {

// One parser per grammar and thread, set up once: making a parser costs about as much as parsing
// a short command. A parse never re-enters while the parser is busy (nested scripts are parsed
// after the outer tree is complete), and trees do not refer back to their parser.
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;

struct Parsers {
  ParserPtr parsers[2];
  bool refused[2] = {false, false};
};

// The first thread to parse keeps its parsers for the life of the process, with no hook at thread
// exit: in a one-decision process, registering and running that hook cost more than making the
// parser. Every other thread's parsers are freed when it ends. A thread id is reused only after
// its thread has ended, so the kept parsers never serve two threads at once.
Parsers& thread_parsers() {
  static const std::thread::id first = std::this_thread::get_id();
  static Parsers* const kept = new Parsers;
  if (std::this_thread::get_id() == first) return *kept;
  thread_local Parsers own;
  return own;
}

TSParser* thread_parser(Grammar g) {
  Parsers& t = thread_parsers();
  const int i = g == Grammar::Bash ? 0 : 1;
  if (t.refused[i]) return nullptr;
  if (!t.parsers[i]) {
    ParserPtr p(ts_parser_new());
    if (!ts_parser_set_language(p.get(), info(g).language())) {
      t.refused[i] = true;
      return nullptr;
    }
    t.parsers[i] = std::move(p);
  }
  return t.parsers[i].get();
}

}  // namespace

Parse parse(Grammar g, std::string_view text) {
  Parse out;
  if (grammar_problem(g)) return out;
  TSParser* p = thread_parser(g);
  if (p == nullptr) return out;
  // Nothing cancels or times these parses out, so no tree means the parser gave up (its work
  // budget, or a scanner failing mid-text): the next parse must not resume this one.
  TSTree* t = ts_parser_parse_string(p, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  if (t == nullptr) {
    ts_parser_reset(p);
    out.gave_up = true;
    return out;
  }
  out.tree.emplace(t);
  return out;
}

std::string_view node_text(std::string_view src, TSNode n) {
  const uint32_t b = ts_node_start_byte(n);
  const uint32_t e = ts_node_end_byte(n);
  if (b > e || e > src.size()) return {};
  const std::string_view s = src.substr(b, e - b);
  return common::utf8::valid(s) ? s : std::string_view();
}

namespace {

// Cursors kept for reuse on this thread: a fresh cursor allocates its stack, a reset one keeps it.
// Walks nest, so each walk takes its own and gives it back.
struct CursorPool {
  std::vector<TSTreeCursor> free;
  CursorPool() = default;
  CursorPool(const CursorPool&) = delete;
  CursorPool& operator=(const CursorPool&) = delete;
  ~CursorPool() {
    for (auto& c : free) ts_tree_cursor_delete(&c);
  }
};

class Cursor {
 public:
  explicit Cursor(TSNode n) {
    auto& p = pool();
    if (p.free.empty()) {
      c_ = ts_tree_cursor_new(n);
    } else {
      c_ = p.free.back();
      p.free.pop_back();
      ts_tree_cursor_reset(&c_, n);
    }
  }
  ~Cursor() { pool().free.push_back(c_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  TSTreeCursor* get() { return &c_; }

 private:
  static CursorPool& pool() {
    thread_local CursorPool p;
    return p;
  }
  TSTreeCursor c_;
};

}  // namespace

// Asking a node for child i walks its children from the first, so listing by index grows with the
// square of the count, and a cursor step costs some ten times a step of that walk: measured on
// commands and pipelines, the index stays cheaper up to about 18 children (a 12-word command lists
// in 9.5K instructions by index, 13K by cursor).
constexpr uint32_t kByIndex = 16;

Nodes children(TSNode n) {
  Nodes out;
  const uint32_t count = ts_node_child_count(n);
  if (count == 0) return out;
  if (count <= kByIndex) {
    for (uint32_t i = 0; i < count; ++i) out.push_back(ts_node_child(n, i));
    return out;
  }
  Cursor c(n);
  if (ts_tree_cursor_goto_first_child(c.get())) {
    do {
      out.push_back(ts_tree_cursor_current_node(c.get()));
    } while (ts_tree_cursor_goto_next_sibling(c.get()));
  }
  return out;
}

Nodes named_children(TSNode n) {
  Nodes out;
  const uint32_t count = ts_node_named_child_count(n);
  if (count == 0) return out;
  if (count <= kByIndex) {
    for (uint32_t i = 0; i < count; ++i) out.push_back(ts_node_named_child(n, i));
    return out;
  }
  Cursor c(n);
  if (ts_tree_cursor_goto_first_child(c.get())) {
    do {
      TSNode x = ts_tree_cursor_current_node(c.get());
      if (ts_node_is_named(x)) out.push_back(x);
    } while (ts_tree_cursor_goto_next_sibling(c.get()));
  }
  return out;
}

Nodes field_children(TSNode n, std::string_view field) {
  Nodes out;
  if (ts_node_child_count(n) == 0) return out;
  Cursor c(n);
  if (ts_tree_cursor_goto_first_child(c.get())) {
    do {
      const char* f = ts_tree_cursor_current_field_name(c.get());
      if (f != nullptr && field == f) out.push_back(ts_tree_cursor_current_node(c.get()));
    } while (ts_tree_cursor_goto_next_sibling(c.get()));
  }
  return out;
}

}  // namespace dorv::shell_ast::ts
