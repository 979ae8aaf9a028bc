#pragma once
// The shell command model shared by the bash, PowerShell and cmd analysers: what a command text
// would run, as far as it can be known without running it. Guards read it; only the analysers
// write it, through ShellCommandBuilder.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::shell_ast {

enum class ShellDialect : std::uint8_t { Bash = 0, PowerShell = 1, Cmd = 2 };

// Why a word's value is not known statically.
enum class DynamicReason : std::uint8_t {
  Substitution = 0,     // output of a command or process substitution
  UnknownVariable = 1,  // a variable that is not set
  SpecialVariable = 2,  // positional/special parameters, shell-maintained variables
  UnknownValue = 3,     // set, but to something that cannot be known
  Unsupported = 4,      // a construct that is not evaluated
};

// Used only while concatenating pieces: no dynamic piece seen yet. Never stored in a word.
inline constexpr std::uint8_t kNoDynamicYet = 5;

// One word: fully known (Literal) or kept as written with a reason (Dynamic).
struct ShellWord {
  enum class Kind : std::uint8_t { Literal, Dynamic };
  Kind kind = Kind::Literal;
  std::string text;
  DynamicReason reason = DynamicReason::Unsupported;  // meaningful for Dynamic only

  static ShellWord literal(std::string t) { return {Kind::Literal, std::move(t), {}}; }
  static ShellWord dynamic(std::string t, DynamicReason r) {
    return {Kind::Dynamic, std::move(t), r};
  }
  bool is_literal() const { return kind == Kind::Literal; }
  bool is_dynamic() const { return kind == Kind::Dynamic; }

  friend bool operator==(const ShellWord& a, const ShellWord& b) {
    if (a.kind != b.kind || a.text != b.text) return false;
    return a.kind == Kind::Literal || a.reason == b.reason;
  }
};

struct ShellAssignment {
  std::string name;
  ShellWord value;
  friend bool operator==(const ShellAssignment&, const ShellAssignment&) = default;
};

struct ShellRedirect {
  std::string op;  // descriptor digits and operator tokens: "2>", ">>", "<<", "2>&1"
  ShellWord target;
  friend bool operator==(const ShellRedirect&, const ShellRedirect&) = default;
};

struct PipelinePosition {
  std::uint64_t id = 0;     // 1, 2, 3 ... per analysis, in walk order
  std::uint64_t stage = 0;  // 0-based
  std::uint64_t stages = 0;
  friend bool operator==(const PipelinePosition&, const PipelinePosition&) = default;
};

enum class ExecScope : std::uint8_t {
  Shell = 0,
  Subshell = 1,
  Substitution = 2,
  NestedScript = 3,
  FunctionBody = 4,
};

enum class LoopKind : std::uint8_t {
  CStyleFor = 0,
  CStyleForever = 1,
  While = 2,
  Until = 3,
  ForEach = 4,
  DoLoop = 6,
  None = 7,  // not inside a loop (CommandContext only)
};

struct CommandContext {
  bool background = false;
  bool in_error = false;
  ExecScope scope = ExecScope::Shell;
  LoopKind loop_kind = LoopKind::None;
  friend bool operator==(const CommandContext&, const CommandContext&) = default;
};

// Handed down the walk and copied into every recorded command.
struct WalkContext {
  std::optional<PipelinePosition> pipeline;
  std::uint64_t substitution_depth = 0;
  bool background = false;
  bool in_error = false;
  ExecScope scope = ExecScope::Shell;
  LoopKind loop_kind = LoopKind::None;

  static WalkContext top() { return {}; }
  // The context of a substitution or re-analysed script one level down.
  WalkContext nested(ExecScope s) const {
    WalkContext c;
    c.substitution_depth = substitution_depth + 1;
    c.in_error = in_error;
    c.scope = s;
    c.loop_kind = loop_kind;
    return c;
  }
};

struct ShellCommand {
  std::optional<PipelinePosition> pipeline;
  std::vector<ShellWord> words;           // never empty
  std::vector<std::string> word_sources;  // parallel to words
  std::vector<ShellAssignment> assignments;
  std::vector<ShellRedirect> redirects;
  std::string text;
  std::optional<std::string> heredoc;
  ShellWord cwd;
  std::uint64_t substitution_depth = 0;
  CommandContext context;
};

enum class ConstructKind : std::uint8_t {
  CommandSubstitution = 0,
  BacktickSubstitution = 1,
  ProcessSubstitution = 2,
  Subshell = 3,
  BraceGroup = 4,
  Keyword = 5,
  FunctionDefinition = 6,
};

struct ShellConstruct {
  ConstructKind kind = ConstructKind::Subshell;
  std::string keyword;  // Keyword only: "if", "for", "while", ...

  static ShellConstruct of(ConstructKind k) { return {k, {}}; }
  static ShellConstruct keyword_of(std::string kw) {
    return {ConstructKind::Keyword, std::move(kw)};
  }
  friend bool operator==(const ShellConstruct&, const ShellConstruct&) = default;
};

enum class QuoteError : std::uint8_t {
  UnclosedSingleQuote = 0,
  UnclosedDoubleQuote = 1,
  OtherSyntax = 2,
  None = 3,
};

struct ParsedShellCommand {
  std::vector<ShellCommand> commands;
  std::vector<ShellConstruct> constructs;  // substitution depth 0 only
  std::vector<LoopKind> loop_kinds;        // every loop walked, any depth
  std::vector<std::string> modified_variables;
  bool parse_error = false;
  bool nesting_capped = false;
  ShellDialect dialect = ShellDialect::Bash;
  QuoteError quote_error = QuoteError::None;
  // The parser gave up on the text or on a script within it (too complex to analyse): what it
  // holds was never looked at, so `commands` may miss anything. `parse_error` is set too.
  bool parser_gave_up = false;
};

// The starting environment of one analysis.
struct ShellEnvSeed {
  std::string cwd;
  // The variables; over the running process's own when `process` is set.
  std::map<std::string, std::string> vars;
  // The process's variables are read when the analysis asks for one, so a command that names no
  // variable copies none of them.
  bool process = false;

  // The given directory and every variable of the running process.
  static ShellEnvSeed from_process(std::string cwd);
};

// What an analyser gathers for one command before recording it.
struct CommandParts {
  std::vector<ShellWord> words;
  std::vector<std::string> word_sources;
  std::vector<ShellAssignment> assignments;
  std::vector<ShellRedirect> redirects;
  std::string text;
};

class ShellEnv;

// The model under construction; each analyser holds it by reference while it walks.
struct ShellCommandBuilder {
  ParsedShellCommand out;
  std::uint64_t pipeline_counter = 0;
  // Re-parses of broken here-documents so far; they keep the substitution depth, so the whole
  // analysis bounds them instead.
  std::uint32_t error_reparses = 0;
  // Loop passes that may still be unrolled in this analysis. Nested loops multiply their passes;
  // once the budget is spent a loop is walked once with its variable unknown, so a text of nested
  // loops costs linear time instead of 16^depth.
  std::uint32_t unroll_budget = 256;
  bool take_unroll(std::size_t passes) {
    if (passes > unroll_budget) return false;
    unroll_budget -= static_cast<std::uint32_t>(passes);
    return true;
  }

  // Records the parts as one command; false (and nothing recorded) when they hold no word.
  bool push_command(CommandParts parts, const ShellEnv& env, const WalkContext& ctx);
  void push_construct(const WalkContext& ctx, ShellConstruct c);
  void push_loop_kind(LoopKind k) { out.loop_kinds.push_back(k); }
  void note_modified_variable(std::string name) {
    out.modified_variables.push_back(std::move(name));
  }
  std::uint64_t next_pipeline_id() { return ++pipeline_counter; }
  // Appends the redirects to every command from `start` on recorded at exactly `depth`.
  void add_redirects_from(std::size_t start, std::uint64_t depth,
                          const std::vector<ShellRedirect>& redirects);
  // Gives the body to the first command from `start` on at `depth`, unless it already has one.
  void attach_heredoc(std::size_t start, std::uint64_t depth, const std::string& body);
  void set_parse_error() { out.parse_error = true; }
  void set_parser_gave_up() {
    out.parse_error = true;
    out.parser_gave_up = true;
  }
  void set_nesting_capped() { out.nesting_capped = true; }
  void set_quote_error(QuoteError q) {
    if (out.quote_error == QuoteError::None) out.quote_error = q;
  }
  std::size_t command_count() const { return out.commands.size(); }
};

}  // namespace dorv::shell_ast
