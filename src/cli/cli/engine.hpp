#pragma once
// The declarative command-line engine: commands and arguments are declared as values, the parser
// matches words against them, and handlers read typed values back by argument id. Help order,
// matching rules, suggestions and error texts are part of the program's interface, which is why
// this is our own engine rather than a packaged one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace dorv::cli {

// ---------------------------------------------------------------------------------------------
// Value parsers

// The type a parsed value is stored as; access by the wrong type is a program fault.
enum class ValueType { Bool, Text, Path, U16, U32, U64, Usize, I64 };

struct PossibleValue {
  std::string name;
  std::vector<std::string> aliases;  // accepted, never listed
  std::string help;
  bool hidden = false;

  PossibleValue(std::string n) : name(std::move(n)) {}  // NOLINT: implicit from a word is handy
  PossibleValue(const char* n) : name(n) {}             // NOLINT
  PossibleValue& alias(std::string a) {
    aliases.push_back(std::move(a));
    return *this;
  }
  PossibleValue& with_help(std::string h) {
    help = std::move(h);
    return *this;
  }
  PossibleValue& hide(bool h = true) {
    hidden = h;
    return *this;
  }
};

// Checks one raw word and yields the stored text (canonical enum name, trimmed text...). An error
// string becomes an invalid-value error that quotes the word and the argument.
using TextCheck = std::function<common::Result<std::string>(std::string_view)>;

struct ValueParser {
  ValueType type = ValueType::Text;
  std::vector<PossibleValue> possible;    // non-empty: a closed word set, matched exactly
  std::optional<std::uint64_t> min, max;  // numeric range (inclusive), on top of the type's width
  std::optional<std::int64_t> min_signed, max_signed;
  TextCheck check;  // optional extra rule for Text values

  static ValueParser text() { return {}; }
  static ValueParser path() { return {ValueType::Path}; }
  static ValueParser u16() { return {ValueType::U16}; }
  static ValueParser u32() { return {ValueType::U32}; }
  static ValueParser u64() { return {ValueType::U64}; }
  static ValueParser usize() { return {ValueType::Usize}; }
  static ValueParser i64() { return {ValueType::I64}; }
  static ValueParser boolean() { return {ValueType::Bool}; }  // the words "true" / "false"
  static ValueParser one_of(std::vector<PossibleValue> values);
  static ValueParser checked(TextCheck fn);
  ValueParser& range(std::uint64_t lo, std::uint64_t hi) {
    min = lo;
    max = hi;
    return *this;
  }
};

// ---------------------------------------------------------------------------------------------
// Arguments

enum class ArgAction {
  Set,      // one value; a second occurrence is an error
  Append,   // every occurrence adds its values
  SetTrue,  // flag: present means true, absent false (always has a value)
  Count,    // flag counted (rarely needed)
  Help,     // the built-in help
  Version,  // the built-in version
};

class Arg {
 public:
  explicit Arg(std::string id);
  // Shortcuts: a flag (`--<kebab id>`), an option with one value (`--<kebab id> <ID>`), a
  // positional (value name ID).
  static Arg flag(std::string id);
  static Arg option(std::string id);
  static Arg positional(std::string id);

  Arg& long_(std::string name);
  Arg& short_(char c);
  Arg& alias(std::string name);          // hidden long alias
  Arg& visible_alias(std::string name);  // long alias shown in help
  Arg& short_alias(char c);
  Arg& value_name(std::string name);
  // One name per value (`--to-keyring <SERVICE> <USER>`); sets the value count to match.
  Arg& value_names(std::vector<std::string> names);
  Arg& help(std::string text);
  Arg& long_help(std::string text);
  Arg& action(ArgAction a);
  Arg& parser(ValueParser p);
  Arg& default_value(std::string v);
  Arg& default_missing_value(std::string v);  // value of the bare option when values are optional
  Arg& num_args(int min, int max);            // values per occurrence; max -1 = unbounded
  Arg& require_equals(bool on = true);        // a value only in the joined form --x=V
  Arg& required(bool on = true);
  Arg& conflicts_with(std::string id);  // an argument id or a group id
  Arg& conflicts_with_all(std::vector<std::string> ids);
  Arg& requires_(std::string id);
  Arg& required_unless_present(std::string id);
  Arg& required_unless_present_any(std::vector<std::string> ids);
  Arg& hidden(bool on = true);
  Arg& hide_possible_values(bool on = true);
  Arg& hide_default_value(bool on = true);
  Arg& global(bool on = true);
  Arg& last(bool on = true);              // positional accepted only after `--`
  Arg& trailing_var_arg(bool on = true);  // once begun, every later word belongs to it
  Arg& allow_hyphen_values(bool on = true);
  Arg& index(int i);  // positional position (1-based); default: declaration order
  Arg& display_order(int n);

  // Read-only view used by the parser and help renderer.
  struct Data;
  const Data& data() const { return *d_; }
  Data& data_mut() { return *d_; }

 private:
  std::shared_ptr<Data> d_;
};

struct Arg::Data {
  std::string id;
  std::optional<std::string> long_name;
  std::optional<char> short_name;
  std::vector<std::pair<std::string, bool>> aliases;  // name, visible
  std::vector<std::pair<char, bool>> short_aliases;
  std::optional<std::string> value_name;
  std::vector<std::string> value_names;
  std::string help, long_help;
  ArgAction action = ArgAction::Set;
  bool action_set = false;
  ValueParser parser;
  std::vector<std::string> defaults;
  std::vector<std::string> default_missing;
  int min_values = 1, max_values = 1;
  bool num_args_set = false;
  bool require_equals = false;
  bool required = false;
  std::vector<std::string> conflicts;
  std::vector<std::string> requires_ids;
  std::vector<std::string> required_unless;
  bool hidden = false, hide_possible = false, hide_default = false;
  bool global = false, last = false, trailing = false, hyphen_values = false;
  bool positional = false;
  int index = 0;
  int order = 0;

  bool takes_value() const { return action == ArgAction::Set || action == ArgAction::Append; }
};

class ArgGroup {
 public:
  explicit ArgGroup(std::string id) : id_(std::move(id)) {}
  ArgGroup& arg(std::string id) {
    args_.push_back(std::move(id));
    return *this;
  }
  ArgGroup& args(std::vector<std::string> ids) {
    for (auto& i : ids) args_.push_back(std::move(i));
    return *this;
  }
  ArgGroup& multiple(bool on = true) {
    multiple_ = on;
    return *this;
  }
  ArgGroup& required(bool on = true) {
    required_ = on;
    return *this;
  }
  const std::string& id() const { return id_; }
  const std::vector<std::string>& members() const { return args_; }
  bool is_multiple() const { return multiple_; }
  bool is_required() const { return required_; }

 private:
  std::string id_;
  std::vector<std::string> args_;
  bool multiple_ = true;
  bool required_ = false;
};

// ---------------------------------------------------------------------------------------------
// Commands

class Command {
 public:
  explicit Command(std::string name);

  Command& arg(Arg a);
  Command& group(ArgGroup g);
  // Adds a member to an existing group (records add their options to the group named after them).
  Command& add_to_group(const std::string& group_id, const std::string& arg_id);
  Command& subcommand(Command c);
  Command& about(std::string text);
  Command& long_about(std::string text);  // empty: the long help shows the about text
  Command& clear_long_about();
  Command& after_help(std::string text);
  Command& version(std::string v);
  Command& bin_name(std::string name);  // name that usage lines show for the root
  Command& alias(std::string name);
  Command& visible_alias(std::string name);
  Command& hidden(bool on = true);
  Command& display_order(int n);
  Command& subcommand_required(bool on = true);
  Command& arg_required_else_help(bool on = true);  // a call with no arguments shows help
  Command& disable_help_flag(bool on = true);       // propagates to nested subcommands
  Command& disable_help_subcommand(bool on = true);
  Command& args_conflicts_with_subcommands(bool on = true);
  Command& subcommand_value_name(std::string name);  // default "COMMAND"
  // Wrap help texts at this many columns (inherited by subcommands); 0, the default, keeps each
  // help text on the lines it was written with.
  Command& term_width(size_t columns);
  size_t get_term_width() const { return term_width_; }

  const std::string& name() const { return name_; }
  // The about text; a command without one of its own is completed first, since its carried
  // record may describe itself.
  const std::string& get_about() const {
    if (about_.empty()) ensure();
    return about_;
  }
  const std::string& get_long_about() const {
    ensure();
    return long_about_;
  }
  const std::vector<Arg>& args() const {
    ensure();
    return args_;
  }
  std::vector<Arg>& args_mut() {
    ensure();
    return args_;
  }
  const std::vector<ArgGroup>& groups() const {
    ensure();
    return groups_;
  }
  const std::vector<Command>& subcommands() const {
    ensure();
    return subs_;
  }
  std::vector<Command>& subcommands_mut() {
    ensure();
    return subs_;
  }
  const std::vector<std::pair<std::string, bool>>& aliases() const { return aliases_; }
  bool is_hidden() const { return hidden_; }
  bool is_subcommand_required() const {
    ensure();
    return sub_required_;
  }
  bool is_arg_required_else_help() const {
    ensure();
    return else_help_;
  }
  bool is_help_flag_disabled() const {
    ensure();
    return no_help_flag_;
  }
  bool is_args_conflicts_with_subcommands() const {
    ensure();
    return args_conflict_subs_;
  }

  // Defers the rest of the definition (arguments, groups, nested subcommands, settings) until
  // something asks for it: a command line names one subcommand, so the others stay unbuilt.
  // Name, aliases, visibility and about text must be set eagerly.
  Command& lazy(std::function<void(Command&)> fill);
  // Runs a deferred definition now (every accessor does this itself).
  void ensure() const;
  const std::string& get_version() const { return version_; }
  const std::string& get_after_help() const { return after_help_; }
  // Global arguments of the ancestors that this command accepts too (filled by the parser).
  const std::vector<Arg>& inherited_globals() const { return inherited_globals_; }

  const Arg* find_arg(std::string_view id) const;
  const Arg* find_long(std::string_view name) const;  // long name or any alias
  const Arg* find_short(char c) const;
  const Command* find_subcommand(std::string_view name) const;  // name or alias, exact
  bool has_name(std::string_view name) const;                   // name or alias

  // Rendering (the command must be the one that was parsed, or a fresh build of it).
  std::string render_help() const;       // short help, as `-h`
  std::string render_long_help() const;  // long help, as `--help`
  std::string render_usage() const;      // "Usage: ..." without trailing newline
  std::string render_version() const;    // "<name> <version>\n"

  // Path of names from the root ("dorv gc prune") used in usage lines; the parser fills it in.
  mutable std::string display_path;
  int order_ = -1;

 private:
  friend class Parser;
  std::string name_;
  std::string about_, long_about_, after_help_, version_;
  std::vector<std::pair<std::string, bool>> aliases_;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subs_;
  mutable std::vector<Arg> inherited_globals_;
  mutable std::shared_ptr<std::function<void(Command&)>> fill_;
  std::string sub_value_name_ = "COMMAND";
  bool hidden_ = false, sub_required_ = false, else_help_ = false;
  mutable bool no_help_flag_ = false;
  mutable size_t term_width_ = 0;  // also set by the parser when a parent switched it off
  bool no_help_sub_ = false, args_conflict_subs_ = false;
  int next_arg_order_ = 0, next_sub_order_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Parse result

enum class ValueSource { Default, CommandLine };

using Value = std::variant<bool, std::string, std::uint64_t, std::int64_t>;

struct MatchedArg {
  ValueType type = ValueType::Text;
  ValueSource source = ValueSource::Default;
  std::vector<Value> values;         // typed values, command-line order
  std::vector<std::string> raw;      // the words as given
  std::size_t occurrences = 0;       // times given on the command line
  bool given_without_value = false;  // an optional-value option that stood alone
};

class ArgMatches {
 public:
  // Flags: true when given. A flag that is not declared is a program fault.
  bool get_flag(std::string_view id) const;
  // One value of the declared type: T is bool, std::string, std::filesystem::path,
  // std::uint16_t, std::uint32_t, std::uint64_t (also for unsigned sizes) or std::int64_t.
  template <class T>
  std::optional<T> get_one(std::string_view id) const;
  // All values in command-line order (empty when absent).
  template <class T>
  std::vector<T> get_many(std::string_view id) const;
  // True when the id has a value (given or defaulted).
  bool contains(std::string_view id) const;
  // True when given on the command line (not a default).
  bool given(std::string_view id) const;
  // True when an optional-value option stood alone (no value, no default-missing value).
  bool given_without_value(std::string_view id) const;
  std::optional<ValueSource> source(std::string_view id) const;
  const MatchedArg* raw(std::string_view id) const;

  // The chosen subcommand, when one was given.
  const std::string* subcommand_name() const;
  const ArgMatches* subcommand_matches() const;
  // Moves the subcommand out (for readers that consume the matches).
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();

  // Filled by the parser.
  std::map<std::string, MatchedArg, std::less<>> args;
  std::vector<std::string> declared;  // every declared id of the command (for fault checks)
  std::unique_ptr<std::pair<std::string, ArgMatches>> sub;

  ArgMatches() = default;
  ArgMatches(const ArgMatches& o);
  ArgMatches& operator=(const ArgMatches& o);
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

 private:
  const MatchedArg* checked(std::string_view id, ValueType want) const;
};

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorKind {
  InvalidValue,
  UnknownArgument,
  InvalidSubcommand,
  NoEquals,
  ValueValidation,
  TooManyValues,
  TooFewValues,
  WrongNumberOfValues,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
  InvalidUtf8,
  DisplayHelp,
  DisplayHelpOnMissingArgumentOrSubcommand,
  DisplayVersion,
  Io,
  Format,
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message);  // a raw message, rendered with "error: " framing

  ErrorKind kind() const { return kind_; }
  // The message without framing ("unexpected argument '--x' found").
  const std::string& message() const { return message_; }
  // The offending word or value, when there is one.
  const std::string& offending() const { return offending_; }
  // Tips ("a similar argument exists: '--model'").
  const std::vector<std::string>& tips() const { return tips_; }
  const std::string& usage() const { return usage_; }

  // The whole text as printed: help/version text for those kinds, otherwise
  // "error: <message>" with tips, the usage line and the help hint, ending in a newline.
  std::string render() const;
  // 0 for help and version, 2 for everything else.
  int exit_code() const;
  bool use_stderr() const;
  // Prints render() to stdout or stderr as the kind says.
  void print() const;
  // Attaches the usage line and help hint of `cmd` (the command the error is reported against).
  Error& with_command(const Command& cmd);

  // Builder helpers used by the parser and by record readers.
  Error& set_offending(std::string s) {
    offending_ = std::move(s);
    return *this;
  }
  Error& add_tip(std::string t) {
    tips_.push_back(std::move(t));
    return *this;
  }
  Error& set_extra(std::string s) {  // lines printed right under the message ("  [possible...]")
    extra_ = std::move(s);
    return *this;
  }
  Error& set_rendered(std::string text) {  // full text for help/version kinds
    rendered_ = std::move(text);
    return *this;
  }
  Error& no_usage() {
    want_usage_ = false;
    return *this;
  }

  static Error missing_required(std::string_view id) {
    return Error(ErrorKind::MissingRequiredArgument,
                 "the following required argument was not provided: " + std::string(id));
  }
  static Error missing_subcommand() {
    return Error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
  }
  static Error invalid_subcommand(std::string_view name) {
    Error e(ErrorKind::InvalidSubcommand,
            "the subcommand '" + std::string(name) + "' wasn't recognized");
    e.set_offending(std::string(name));
    return e;
  }

 private:
  ErrorKind kind_ = ErrorKind::Format;
  std::string message_, offending_, extra_, usage_, rendered_;
  std::vector<std::string> tips_;
  bool want_usage_ = true;
  bool help_hint_ = true;
  std::string help_flag_ = "--help";
};

template <class T>
using Result = common::Result<T, Error>;

// ---------------------------------------------------------------------------------------------
// Parsing

// Parses `words` (the program path first; its file name becomes the root's display name unless a
// bin name was set) against `cmd`. Help and version requests come back as errors of their kinds.
Result<ArgMatches> try_get_matches(const Command& cmd, const std::vector<std::string>& words);

// Jaro similarity over characters (UTF-8 decoded), the suggestion score.
double jaro(std::string_view a, std::string_view b);
// The best candidate scoring strictly above 0.7; ties go to the later candidate.
std::optional<std::string> did_you_mean(std::string_view typed,
                                        const std::vector<std::string>& candidates);

// Stops the process for a definition/access mismatch: a program fault, never user input.
[[noreturn]] void access_mismatch(std::string_view id, std::string_view detail);

// "kebab-case" of a snake_case id.
std::string kebab(std::string_view id);
// "UPPER_CASE" value name of an id.
std::string upper(std::string_view id);

}  // namespace dorv::cli
