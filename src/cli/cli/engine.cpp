/*
 * Turns a declared tree of commands and arguments plus a list of words into typed matches, or into
 * an error that carries its own printable text. Callers build the tree with chained setters;
 * try_get_matches then walks the words one command level at a time, stores occurrences in an
 * ArgMatches, recurses when a word names a subcommand, and checks conflicts, groups and
 * requirements before filling defaults. Requests for help or a version leave by the error path
 * too, with exit code 0. The parse writes display paths, inherited globals and lazily built parts
 * into the const Command tree, so one tree serves one parse at a time.
 */
#include "cli/cli/engine.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace dorv::cli {

// ---------------------------------------------------------------------------------------------
// Small text helpers

std::string kebab(std::string_view id) {
  // Only underscores change and letter case is kept: the id no_open becomes the long name no-open,
  // while lookups in the matches still use no_open.
  std::string s(id);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Supplies the placeholder for an argument without a value name of its own: session_id and
// session-id both become SESSION_ID.
std::string upper(std::string_view id) {
  std::string s(id);
  for (auto& c : s) {
    if (c == '-') c = '_';
    c = common::ascii::to_upper(c);
  }
  return s;
}

namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Counts decoded characters, not bytes, so accented text does not skew the help columns. A
// double-width character still counts as one.
size_t display_width(std::string_view s) {
  return common::utf8::decode_all(s).size();
}

}  // namespace

// Jaro similarity between 0.0 and 1.0, compared per decoded character. For "modles" and "models"
// the window is 2 and six characters match; l and e are out of order, so t is 2 / 2 = 1 and the
// result is (1 + 1 + 5/6) / 3, about 0.94.
double jaro(std::string_view a_text, std::string_view b_text) {
  auto a = common::utf8::decode_all(a_text), b = common::utf8::decode_all(b_text);
  const size_t al = a.size(), bl = b.size();
  if (al == 0 && bl == 0) return 1.0;
  if (al == 0 || bl == 0) return 0.0;
  size_t range = std::max(al, bl) / 2;
  // The test for zero comes before the subtraction because size_t would wrap: two one-letter texts
  // give 1 / 2 = 0 and keep a window of 0.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> af(al, false), bf(bl, false);
  size_t matches = 0;
  for (size_t i = 0; i < al; ++i) {
    size_t lo = i > range ? i - range : 0;
    size_t hi = std::min(bl, i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      // A character of b pairs once, through bf, and the break lets a character of a pair once.
      // Without both, repeated letters would be counted several times.
      if (!bf[j] && a[i] == b[j]) {
        af[i] = bf[j] = true;
        ++matches;
        break;
      }
    }
  }
  // Leaves before the formula below divides by the number of matches.
  if (matches == 0) return 0.0;
  size_t t = 0, j = 0;
  // Second pass: walks the matched characters of both texts in order and counts the places where
  // they differ. Two swapped letters differ in two places, hence the halving after the loop.
  for (size_t i = 0; i < al; ++i) {
    if (!af[i]) continue;
    while (j < bl && !bf[j]) ++j;
    if (j < bl && a[i] != b[j]) ++t;
    ++j;
  }
  t /= 2;
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(al) + m / static_cast<double>(bl) +
          (m - static_cast<double>(t)) / m) /
         3.0;
}

// Returns the best candidate that scores above 0.7, or nothing when none does. The parser uses it
// for option names, subcommand names and listed values, so the bound decides how readily tips
// appear.
std::optional<std::string> did_you_mean(std::string_view typed,
                                        const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.0;
  for (const auto& c : candidates) {
    double s = jaro(typed, c);
    // Later candidates win ties, so compare with >=.
    if (s > 0.7 && (!best || s >= best_score)) {
      best = c;
      best_score = s;
    }
  }
  return best;
}

// Ends the process when code reads an argument that was not declared, or reads it as the wrong
// type. That is a mistake in the program, not in the user's input, so it does not travel as an
// Error. Being noreturn, it lets callers use the entry after their check without another branch.
[[noreturn]] void access_mismatch(std::string_view id, std::string_view detail) {
  std::string text =
      fmt::format("Mismatch between definition and access of `{}`. {}\n", id, detail);
  (void)!::write(2, text.data(), text.size());
  std::abort();
}

// ---------------------------------------------------------------------------------------------
// Value parsers

ValueParser ValueParser::one_of(std::vector<PossibleValue> values) {
  // A non-empty list takes precedence in convert_value: the word is then matched against these
  // names and their aliases, and the type switch and the check are not reached.
  ValueParser p;
  p.possible = std::move(values);
  return p;
}

// The check runs for text and path types only, and the text it returns is stored in place of the
// typed word, so it can normalise as well as reject.
ValueParser ValueParser::checked(TextCheck fn) {
  ValueParser p;
  p.check = std::move(fn);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Arg

Arg::Arg(std::string id) : d_(std::make_shared<Data>()) {
  d_->id = std::move(id);
}

// A flag is an option named after its id. The action is set explicitly here, so Command::arg keeps
// it, and since the flag takes no value its arity becomes 0.
Arg Arg::flag(std::string id) {
  Arg a(id);
  a.long_(kebab(id)).action(ArgAction::SetTrue);
  return a;
}
// Leaves the action open; Command::arg turns an open action into Set.
Arg Arg::option(std::string id) {
  Arg a(id);
  a.long_(kebab(id));
  return a;
}
// The positional mark lasts as long as no long or short name is given afterwards, because both of
// those setters clear it.
Arg Arg::positional(std::string id) {
  Arg a(id);
  a.d_->positional = true;
  return a;
}

// Generates the chained setters. The body is one macro argument: semicolons may separate its
// statements, but a comma outside parentheses would split it, and braces do not protect a comma.
#define DORV_ARG_SETTER(sig, body) \
  Arg& Arg::sig {                  \
    body;                          \
    return *this;                  \
  }
// Naming an argument makes it an option, whatever it was before.
DORV_ARG_SETTER(long_(std::string n), d_->long_name = std::move(n); d_->positional = false)
DORV_ARG_SETTER(short_(char c), d_->short_name = c; d_->positional = false)
DORV_ARG_SETTER(alias(std::string n), d_->aliases.emplace_back(std::move(n), false))
DORV_ARG_SETTER(visible_alias(std::string n), d_->aliases.emplace_back(std::move(n), true))
DORV_ARG_SETTER(short_alias(char c), d_->short_aliases.emplace_back(c, false))
DORV_ARG_SETTER(value_name(std::string n), d_->value_name = std::move(n))
DORV_ARG_SETTER(
    value_names(std::vector<std::string> names), if (!names.empty()) d_->value_name = names.front();
    if (!d_->num_args_set) {
      // Without an explicit num_args, the number of names fixes the arity: two names mean exactly
      // two values. The count has to be read before the names are moved away at the end of the
      // body.
      d_->min_values = d_->max_values = static_cast<int>(names.size());
      d_->num_args_set = true;
    } d_->value_names = std::move(names))
DORV_ARG_SETTER(help(std::string t), d_->help = std::move(t))
DORV_ARG_SETTER(long_help(std::string t), d_->long_help = std::move(t))
DORV_ARG_SETTER(action(ArgAction a), d_->action = a; d_->action_set = true)
DORV_ARG_SETTER(parser(ValueParser p), d_->parser = std::move(p))
DORV_ARG_SETTER(default_value(std::string v), d_->defaults = {std::move(v)})
DORV_ARG_SETTER(default_missing_value(std::string v), d_->default_missing = {std::move(v)})
DORV_ARG_SETTER(num_args(int lo, int hi), d_->min_values = lo; d_->max_values = hi;
                d_->num_args_set = true)
DORV_ARG_SETTER(require_equals(bool on), d_->require_equals = on)
DORV_ARG_SETTER(required(bool on), d_->required = on)
DORV_ARG_SETTER(conflicts_with(std::string id), d_->conflicts.push_back(std::move(id)))
DORV_ARG_SETTER(conflicts_with_all(std::vector<std::string> ids),
                for (auto& i
                     : ids) d_->conflicts.push_back(std::move(i)))
DORV_ARG_SETTER(requires_(std::string id), d_->requires_ids.push_back(std::move(id)))
DORV_ARG_SETTER(required_unless_present(std::string id),
                d_->required_unless.push_back(std::move(id));
                d_->required = true)
DORV_ARG_SETTER(required_unless_present_any(std::vector<std::string> ids),
                for (auto& i
                     : ids) d_->required_unless.push_back(std::move(i));
                d_->required = true)
DORV_ARG_SETTER(hidden(bool on), d_->hidden = on)
DORV_ARG_SETTER(hide_possible_values(bool on), d_->hide_possible = on)
DORV_ARG_SETTER(hide_default_value(bool on), d_->hide_default = on)
DORV_ARG_SETTER(global(bool on), d_->global = on)
DORV_ARG_SETTER(last(bool on), d_->last = on)
DORV_ARG_SETTER(trailing_var_arg(bool on), d_->trailing = on)
DORV_ARG_SETTER(allow_hyphen_values(bool on), d_->hyphen_values = on)
DORV_ARG_SETTER(index(int i), d_->index = i)
DORV_ARG_SETTER(display_order(int n), d_->order = n)
#undef DORV_ARG_SETTER

namespace {

// A negative maximum means no upper limit. Besides adding "..." in help, this decides whether a
// positional goes on taking words in current_positional.
bool is_multi(const Arg::Data& d) {
  return d.action == ArgAction::Append || d.max_values < 0 || d.max_values > 1;
}

// An explicit value name wins over the one made from the id.
std::string value_name_of(const Arg::Data& d) {
  return d.value_name ? *d.value_name : upper(d.id);
}

// The value part of an option as usage and errors show it: " <X>", " [<X>]", "=<X>", " <A> <B>".
std::string value_part(const Arg::Data& d) {
  // With several names, each gets its own brackets. The leading space is cut off and put back
  // outside when the values are optional: " <A> <B>" becomes " [<A> <B>]".
  if (d.value_names.size() > 1) {
    std::string s;
    for (const auto& n : d.value_names) s += " <" + n + ">";
    return d.min_values == 0 ? " [" + s.substr(1) + "]" : s;
  }
  std::string vn = value_name_of(d);
  std::string s;
  // A minimum of 0 means the option may stand alone, so the value goes in square brackets. The
  // equals sign belongs inside them, since it is left out together with the value: "[=<X>]".
  if (d.min_values == 0)
    s = d.require_equals ? "[=<" + vn + ">]" : " [<" + vn + ">]";
  else
    s = d.require_equals ? "=<" + vn + ">" : " <" + vn + ">";
  if (d.max_values < 0 || d.max_values > 1) s += "...";
  return s;
}

// The argument as errors name it: "--prompt <PROMPT>", "--set-web-term [<X>]", "<ID>".
std::string arg_display(const Arg::Data& d) {
  // Error texts show a positional in angle brackets even when it is optional, unlike option_spec,
  // which uses square brackets for that case.
  std::string vn = value_name_of(d);
  if (d.positional) {
    std::string s = "<" + vn + ">";
    if (is_multi(d)) s += "...";
    return s;
  }
  // An option needs a long or a short name by the time it is shown: without a long name the short
  // one is read without a test.
  std::string s = d.long_name ? "--" + *d.long_name : std::string("-") + *d.short_name;
  if (!d.takes_value()) return s;
  return s + value_part(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command

Command::Command(std::string name) : name_(std::move(name)) {}

// Completes an argument as it joins the command, so what the setters left open is settled here.
// The action comes first because the arity rules below depend on it.
Command& Command::arg(Arg a) {
  auto& d = a.data_mut();
  if (!d.action_set) d.action = ArgAction::Set;
  // Arguments that take no value get an arity of 0 to 0, unless num_args was called.
  if (!d.num_args_set && !d.takes_value()) {
    d.min_values = d.max_values = 0;
  }
  // An appending positional without explicit arity takes one or more words; -1 stands for no
  // limit.
  if (d.positional && !d.num_args_set && d.action == ArgAction::Append) {
    d.min_values = 1;
    d.max_values = -1;
  }
  // Zero marks an order that was not set, so counting starts at 1. finish compares these numbers
  // to choose which of two conflicting arguments is named first.
  if (d.order == 0) d.order = ++next_arg_order_;
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::group(ArgGroup g) {
  groups_.push_back(std::move(g));
  return *this;
}
// Creates the group on first use, so members can be added before or without a call to group. A
// group created this way holds just this member at first.
Command& Command::add_to_group(const std::string& gid, const std::string& aid) {
  for (auto& g : groups_)
    if (g.id() == gid) {
      g.arg(aid);
      return *this;
    }
  groups_.push_back(ArgGroup(gid).arg(aid));
  return *this;
}
// A negative order means not set. An explicit display_order survives, and the rest are numbered in
// the order they are added.
Command& Command::subcommand(Command c) {
  if (c.order_ < 0) c.order_ = next_sub_order_++;
  subs_.push_back(std::move(c));
  return *this;
}
Command& Command::about(std::string t) {
  about_ = std::move(t);
  return *this;
}
Command& Command::long_about(std::string t) {
  long_about_ = std::move(t);
  return *this;
}
// Without a long text the long help falls back to the short description, and the command by itself
// no longer switches help to the long layout.
Command& Command::clear_long_about() {
  long_about_.clear();
  return *this;
}
Command& Command::after_help(std::string t) {
  after_help_ = std::move(t);
  return *this;
}
// A non-empty version is what turns on -V and --version in the parser, the usage line and the
// options list.
Command& Command::version(std::string v) {
  version_ = std::move(v);
  return *this;
}
// Parser::run keeps a path set here and does not derive one from the first word. On a subcommand
// the value is replaced when its parent is prepared.
Command& Command::bin_name(std::string n) {
  display_path = std::move(n);
  return *this;
}
Command& Command::alias(std::string n) {
  aliases_.emplace_back(std::move(n), false);
  return *this;
}
Command& Command::visible_alias(std::string n) {
  aliases_.emplace_back(std::move(n), true);
  return *this;
}
Command& Command::hidden(bool on) {
  hidden_ = on;
  return *this;
}
Command& Command::display_order(int n) {
  order_ = n;
  return *this;
}
Command& Command::subcommand_required(bool on) {
  sub_required_ = on;
  return *this;
}
Command& Command::arg_required_else_help(bool on) {
  else_help_ = on;
  return *this;
}
// Also takes away the `help` word and its row in the command list, and prepare passes the setting
// down to subcommands.
Command& Command::disable_help_flag(bool on) {
  no_help_flag_ = on;
  return *this;
}
Command& Command::disable_help_subcommand(bool on) {
  no_help_sub_ = on;
  return *this;
}
// With this on, a plain word is no longer tried as a subcommand name once an argument of the same
// level has been given.
Command& Command::args_conflicts_with_subcommands(bool on) {
  args_conflict_subs_ = on;
  return *this;
}
// Zero means help is not wrapped. prepare hands the width to subcommands that have none of their
// own.
Command& Command::term_width(size_t w) {
  term_width_ = w;
  return *this;
}
Command& Command::subcommand_value_name(std::string n) {
  sub_value_name_ = std::move(n);
  return *this;
}

// Defers building the arguments and subcommands until something looks inside the command. The name
// and aliases must be set outside `fill`, because has_name compares them without running it.
Command& Command::lazy(std::function<void(Command&)> fill) {
  fill_ = std::make_shared<std::function<void(Command&)>>(std::move(fill));
  return *this;
}

// Runs the deferred builder at most once. It is const because plain lookups trigger it, and the
// cast requires that the command was not itself defined as a const object.
void Command::ensure() const {
  if (!fill_) return;
  // The builder is detached before it runs: it may call lookups such as find_arg, which come back
  // here and would otherwise start it again. The local pointer keeps the function alive during the
  // call.
  auto f = std::move(fill_);
  fill_.reset();
  (*f)(const_cast<Command&>(*this));
}

// Looks up by id, not by the name typed on the command line, and returns null when there is none.
// The pointer leads into this command's own list.
const Arg* Command::find_arg(std::string_view id) const {
  ensure();
  for (const auto& a : args_)
    if (a.data().id == id) return &a;
  return nullptr;
}
// Expects the name without its dashes. Hidden aliases match just like visible ones; visibility
// matters for help only.
const Arg* Command::find_long(std::string_view n) const {
  ensure();
  for (const auto& a : args_) {
    const auto& d = a.data();
    if (d.long_name && *d.long_name == n) return &a;
    for (const auto& [al, vis] : d.aliases)
      if (al == n) return &a;
  }
  return nullptr;
}
const Arg* Command::find_short(char c) const {
  ensure();
  for (const auto& a : args_) {
    const auto& d = a.data();
    if (d.short_name && *d.short_name == c) return &a;
    for (const auto& [al, vis] : d.short_aliases)
      if (al == c) return &a;
  }
  return nullptr;
}
// Does not run the deferred builder, so scanning many siblings for a name leaves the ones not
// chosen unbuilt.
bool Command::has_name(std::string_view n) const {
  if (name_ == n) return true;
  for (const auto& [al, vis] : aliases_)
    if (al == n) return true;
  return false;
}
// The first command whose name or alias matches wins. The result may still be unbuilt; the parser
// calls prepare on it before descending.
const Command* Command::find_subcommand(std::string_view n) const {
  ensure();
  for (const auto& s : subs_)
    if (s.has_name(n)) return &s;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// ArgMatches

ArgMatches::ArgMatches(const ArgMatches& o) : args(o.args), declared(o.declared) {
  // The nested matches are owned through a unique_ptr, so a copy has to clone them. Copying the
  // pair comes back to this constructor for the next level down.
  if (o.sub) sub = std::make_unique<std::pair<std::string, ArgMatches>>(*o.sub);
}
ArgMatches& ArgMatches::operator=(const ArgMatches& o) {
  if (this != &o) {
    args = o.args;
    declared = o.declared;
    // The clone is complete before the old nested matches are released by the assignment.
    sub = o.sub ? std::make_unique<std::pair<std::string, ArgMatches>>(*o.sub) : nullptr;
  }
  return *this;
}

namespace {
const char* type_name(ValueType t) {
  switch (t) {
    case ValueType::Bool:
      return "bool";
    case ValueType::Text:
      return "alloc::string::String";
    case ValueType::Path:
      return "std::path::PathBuf";
    case ValueType::U16:
      return "u16";
    case ValueType::U32:
      return "u32";
    case ValueType::U64:
      return "u64";
    case ValueType::Usize:
      return "usize";
    case ValueType::I64:
      return "i64";
  }
  return "?";
}
// `have` is the type the argument was declared with, `want` the one the reader asks for. A U16
// read as 32 bits is refused even though it would fit.
bool compatible(ValueType have, ValueType want) {
  if (have == want) return true;
  // Unsigned sizes and 64-bit counts share one C++ type on this platform.
  return (have == ValueType::Usize && want == ValueType::U64) ||
         (have == ValueType::U64 && want == ValueType::Usize);
}
// Maps a C++ type to the tag stored beside a value. An unsupported type stops compilation; the
// condition mentions T so that it fails only when such a type is actually used.
template <class T>
constexpr ValueType type_of() {
  if constexpr (std::is_same_v<T, bool>)
    return ValueType::Bool;
  else if constexpr (std::is_same_v<T, std::string>)
    return ValueType::Text;
  else if constexpr (std::is_same_v<T, std::filesystem::path>)
    return ValueType::Path;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return ValueType::U16;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return ValueType::U32;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return ValueType::U64;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return ValueType::I64;
  else
    static_assert(sizeof(T) == 0, "unsupported value type");
}
// Paths are held as text and unsigned numbers as 64 bits. Narrowing loses nothing, because
// convert_value limits a number to its declared type and `checked` has compared the types before
// this is called.
template <class T>
T convert(const Value& v) {
  if constexpr (std::is_same_v<T, bool>)
    return std::get<bool>(v);
  else if constexpr (std::is_same_v<T, std::string>)
    return std::get<std::string>(v);
  else if constexpr (std::is_same_v<T, std::filesystem::path>)
    return std::filesystem::path(std::get<std::string>(v));
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return std::get<std::int64_t>(v);
  else
    return static_cast<T>(std::get<std::uint64_t>(v));
}
}  // namespace

// Gate for the typed readers. It returns null for an argument that this level declares but has no
// entry for, and aborts for an unknown id or a wrong type. Inherited globals are not in `declared`
// here, so they must be read from the level that declares them.
const MatchedArg* ArgMatches::checked(std::string_view id, ValueType want) const {
  auto it = args.find(id);
  if (it == args.end()) {
    if (std::find(declared.begin(), declared.end(), id) == declared.end())
      access_mismatch(id, "Could not find argument definition");
    return nullptr;
  }
  if (!compatible(it->second.type, want))
    access_mismatch(id, fmt::format("Could not downcast to {}, need to downcast to {}",
                                    type_name(want), type_name(it->second.type)));
  return &it->second;
}

// Usable for flags whose default has been filled in: finish stores false for an absent flag, so a
// missing value means the argument is not a flag, and the program aborts.
bool ArgMatches::get_flag(std::string_view id) const {
  auto* m = checked(id, ValueType::Bool);
  if (!m || m->values.empty()) access_mismatch(id, "The flag has no value");
  return std::get<bool>(m->values.back());
}

// Empty both for an option that was not given and for one given without a value;
// given_without_value tells the two apart. With several values the first is returned.
template <class T>
std::optional<T> ArgMatches::get_one(std::string_view id) const {
  auto* m = checked(id, type_of<T>());
  if (!m || m->values.empty()) return std::nullopt;
  return convert<T>(m->values.front());
}
// Values come in command-line order, across repeated occurrences. An empty result does not tell an
// absent option from one given without a value.
template <class T>
std::vector<T> ArgMatches::get_many(std::string_view id) const {
  std::vector<T> out;
  auto* m = checked(id, type_of<T>());
  if (!m) return out;
  for (const auto& v : m->values) out.push_back(convert<T>(v));
  return out;
}
// The templates are defined in this source file, so other files can link only against the
// instantiations listed here. Reading a further type needs a line here as well as a branch in
// type_of.
template std::optional<bool> ArgMatches::get_one<bool>(std::string_view) const;
template std::optional<std::string> ArgMatches::get_one<std::string>(std::string_view) const;
template std::optional<std::filesystem::path> ArgMatches::get_one<std::filesystem::path>(
    std::string_view) const;
template std::optional<std::uint16_t> ArgMatches::get_one<std::uint16_t>(std::string_view) const;
template std::optional<std::uint32_t> ArgMatches::get_one<std::uint32_t>(std::string_view) const;
template std::optional<std::uint64_t> ArgMatches::get_one<std::uint64_t>(std::string_view) const;
template std::optional<std::int64_t> ArgMatches::get_one<std::int64_t>(std::string_view) const;
template std::vector<std::string> ArgMatches::get_many<std::string>(std::string_view) const;
template std::vector<std::filesystem::path> ArgMatches::get_many<std::filesystem::path>(
    std::string_view) const;
template std::vector<std::uint16_t> ArgMatches::get_many<std::uint16_t>(std::string_view) const;
template std::vector<std::uint32_t> ArgMatches::get_many<std::uint32_t>(std::string_view) const;
template std::vector<std::uint64_t> ArgMatches::get_many<std::uint64_t>(std::string_view) const;
template std::vector<std::int64_t> ArgMatches::get_many<std::int64_t>(std::string_view) const;

// Defaults count as well, since it looks for values and not at where they came from. Use `given`
// to ask whether the user typed the argument.
bool ArgMatches::contains(std::string_view id) const {
  auto it = args.find(id);
  return it != args.end() && (!it->second.values.empty() || it->second.given_without_value);
}
// True only for what stood on the command line; this is the test behind conflicts, groups and
// required arguments.
bool ArgMatches::given(std::string_view id) const {
  auto it = args.find(id);
  return it != args.end() && it->second.source == ValueSource::CommandLine;
}
bool ArgMatches::given_without_value(std::string_view id) const {
  auto it = args.find(id);
  return it != args.end() && it->second.given_without_value && it->second.values.empty();
}
std::optional<ValueSource> ArgMatches::source(std::string_view id) const {
  auto it = args.find(id);
  if (it == args.end()) return std::nullopt;
  return it->second.source;
}
// Reads without the declaration and type checks, so an unknown id gives null and does not abort.
const MatchedArg* ArgMatches::raw(std::string_view id) const {
  auto it = args.find(id);
  return it == args.end() ? nullptr : &it->second;
}
// This is the command's main name even when the user typed an alias, because parse_level stores
// name() and not the word.
const std::string* ArgMatches::subcommand_name() const {
  return sub ? &sub->first : nullptr;
}
const ArgMatches* ArgMatches::subcommand_matches() const {
  return sub ? &sub->second : nullptr;
}
// Moves the nested matches out, so a second call returns nothing. Pointers obtained earlier from
// subcommand_name or subcommand_matches must not be used afterwards.
std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!sub) return std::nullopt;
  auto out = std::move(*sub);
  sub.reset();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Error

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// Asked-for help and version output is a success. Help shown because arguments were missing still
// exits with 2.
int Error::exit_code() const {
  return (kind_ == ErrorKind::DisplayHelp || kind_ == ErrorKind::DisplayVersion) ? 0 : 2;
}
// Follows the exit code, so help shown for missing arguments goes to stderr while requested help
// goes to stdout.
bool Error::use_stderr() const {
  return exit_code() != 0;
}

// Copies what it needs out of the command at once, as text and a flag, so the Error can outlive
// it. The hint is dropped where --help would not work.
Error& Error::with_command(const Command& cmd) {
  if (want_usage_) usage_ = cmd.render_usage();
  help_hint_ = !cmd.is_help_flag_disabled();
  return *this;
}

std::string Error::render() const {
  // Help and version kinds return their prepared text unchanged, even if empty, so they never
  // receive the "error:" prefix or a usage block.
  if (!rendered_.empty() || kind_ == ErrorKind::DisplayHelp || kind_ == ErrorKind::DisplayVersion ||
      kind_ == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand)
    return rendered_;
  // The parts come in a fixed order: message, extra lines, tips, usage, hint. A mistyped option
  // gives "error: unexpected argument '--modle' found", a blank line, "  tip: a similar argument
  // exists: '--model'", then usage and hint, again set off by blank lines.
  std::string out = "error: " + message_ + "\n";
  if (!extra_.empty()) out += extra_ + "\n";
  if (!tips_.empty()) {
    out += "\n";
    for (const auto& t : tips_) out += "  tip: " + t + "\n";
  }
  if (want_usage_ && !usage_.empty()) out += "\n" + usage_ + "\n";
  if (help_hint_) out += "\nFor more information, try '" + help_flag_ + "'.\n";
  return out;
}

void Error::print() const {
  std::string text = render();
  std::FILE* f = use_stderr() ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  // Flushes so that the text is out even if the caller ends the process without the normal stdio
  // cleanup.
  std::fflush(f);
}

// ---------------------------------------------------------------------------------------------
// Help rendering

namespace {

// One line of a help section: the left column, and the text beside or under it.
struct Row {
  std::string spec;
  std::string help;
};

// The bracketed notes after an argument's help: default, possible values, visible aliases.
std::vector<std::string> spec_values(const Arg::Data& d, bool long_mode) {
  std::vector<std::string> out;
  if (!d.defaults.empty() && !d.hide_default && d.takes_value())
    out.push_back("[default: " + join(d.defaults, " ") + "]");
  // Hidden values are accepted by the parser but not listed. In long mode the short list is left
  // out when a visible value has its own help, because possible_values_block prints the fuller
  // list then.
  if (!d.parser.possible.empty() && !d.hide_possible) {
    std::vector<std::string> names;
    bool any_help = false;
    for (const auto& p : d.parser.possible)
      if (!p.hidden) {
        names.push_back(p.name);
        any_help = any_help || !p.help.empty();
      }
    if (!(long_mode && any_help)) out.push_back("[possible values: " + join(names, ", ") + "]");
  }
  // A boolean option that takes a value has no explicit list of values, so the two accepted words
  // are added here.
  if (d.parser.type == ValueType::Bool && d.takes_value() && !d.hide_possible)
    out.push_back("[possible values: true, false]");
  std::vector<std::string> vis;
  for (const auto& [al, v] : d.aliases)
    if (v) vis.push_back("--" + al);
  if (!vis.empty()) out.push_back("[aliases: " + join(vis, ", ") + "]");
  return out;
}

std::string default_suffix(const Arg::Data& d, bool long_mode) {
  auto v = spec_values(d, long_mode);
  // No notes means no separator either. Otherwise the short form reads " [default: x] [aliases:
  // --y]" on one line, while the long form starts a new paragraph if there is help text to
  // separate from.
  if (v.empty()) return {};
  // The long layout puts the notes in a paragraph of their own, one per line.
  if (long_mode) return (d.help.empty() && d.long_help.empty() ? "" : "\n\n") + join(v, "\n");
  return " " + join(v, " ");
}

// Counterpart of the short list in spec_values: it prints something only if a visible value has
// help, which is the case where the short list is left out in long mode. The text begins with a
// blank line, so it can be appended to the help.
std::string possible_values_block(const Arg::Data& d) {
  bool any_help = false;
  for (const auto& p : d.parser.possible) any_help = any_help || (!p.hidden && !p.help.empty());
  if (!any_help || d.hide_possible) return {};
  std::string s = "\n\nPossible values:";
  for (const auto& p : d.parser.possible) {
    if (p.hidden) continue;
    s += "\n- " + p.name;
    if (!p.help.empty()) s += ": " + p.help;
  }
  return s;
}

std::string option_spec(const Arg::Data& d) {
  std::string s;
  if (d.positional) {
    std::string vn = value_name_of(d);
    s = (d.required ? "<" + vn + ">" : "[" + vn + "]");
    if (is_multi(d)) s += "...";
    return s;
  }
  // Without a short name, four spaces fill the place of "-x, " so that the long names line up.
  if (d.short_name)
    s = std::string("-") + *d.short_name + (d.long_name ? ", " : "");
  else
    s = "    ";
  if (d.long_name) s += "--" + *d.long_name;
  if (d.takes_value()) s += value_part(d);
  return s;
}

// Pads non-empty lines only, so blank lines carry no trailing spaces. Line breaks are kept as they
// are.
std::string indent_lines(const std::string& text, const std::string& pad) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out += pad + line;
    if (nl == std::string::npos) break;
    out += "\n";
    start = nl + 1;
  }
  return out;
}

// Greedy word wrap to `width` columns; existing line breaks are kept.
std::string wrap(const std::string& text, size_t width) {
  // The floor keeps a very narrow width from producing almost one letter per line.
  if (width < 10) width = 10;
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string cur;
    size_t cur_w = 0;
    size_t i = 0;
    while (i < line.size()) {
      size_t sp = line.find(' ', i);
      std::string word = line.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
      size_t ww = display_width(word);
      // The 1 is the space before the word. At width 10, "alpha beta" takes 5 + 1 + 4 = 10 and
      // stays together, and "gamma" moves to the next line. A word longer than the width gets a
      // line to itself and is not cut.
      if (cur_w > 0 && cur_w + 1 + ww > width) {
        out += cur + "\n";
        cur.clear();
        cur_w = 0;
      }
      // Spaces at the start of a line vanish because nothing stands before them yet, while runs of
      // spaces inside a line are kept: an empty word still adds one.
      if (cur_w > 0) {
        cur += ' ';
        ++cur_w;
      }
      cur += word;
      cur_w += ww;
      if (sp == std::string::npos) break;
      i = sp + 1;
    }
    out += cur;
    if (nl == std::string::npos) break;
    out += "\n";
    start = nl + 1;
  }
  return out;
}

size_t longest_spec(const std::vector<Row>& rows) {
  size_t w = 0;
  for (const auto& r : rows) w = std::max(w, display_width(r.spec));
  return w;
}

// The section puts help texts under their arguments when one of them would not fit beside its
// spec column.
bool needs_next_line(const std::vector<Row>& rows, size_t tw) {
  if (tw == 0) return false;
  // The spec column is charged its longest entry plus 12. With a width of 100 and a longest entry
  // of 40, 52 columns are taken, more than 40 percent, so a help line over 48 characters moves the
  // texts below. With a longest entry of 20 the share is 32 percent and they stay beside it.
  size_t taken = longest_spec(rows) + 12;
  // The first test also keeps `tw - taken` below from wrapping, since both are unsigned.
  if (tw < taken || static_cast<double>(taken) / static_cast<double>(tw) <= 0.40) return false;
  for (const auto& r : rows) {
    size_t longest_line = 0, cur = 0;
    // Measures the longest line of the text. UTF-8 continuation bytes, which have the form
    // 10xxxxxx, are skipped, so characters and not bytes are counted.
    for (char ch : r.help) {
      if (ch == '\n') {
        longest_line = std::max(longest_line, cur);
        cur = 0;
      } else if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) {
        ++cur;
      }
    }
    // The last line has no line break after it, so it is compared here.
    longest_line = std::max(longest_line, cur);
    if (longest_line > tw - taken) return true;
  }
  return false;
}

// `tw` is the width to wrap at; 0 keeps every help text on its own lines as written.
void write_rows(std::string& out, const std::vector<Row>& rows, bool next_line, bool long_mode,
                size_t tw) {
  // Wraps to what the indent leaves of the width. If the indent uses up the whole width, 10
  // columns are used, which also avoids an unsigned wrap.
  auto wrap_to = [&](const std::string& text, size_t indent) {
    return tw == 0 ? text : wrap(text, tw > indent ? tw - indent : 10);
  };
  // Layout with the help under its argument, ten columns in. Long help separates the entries with
  // a blank line; short help lists them without a gap.
  if (next_line) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i && long_mode) out += "\n";
      out += "  " + rows[i].spec + "\n";
      if (!rows[i].help.empty())
        out += indent_lines(wrap_to(rows[i].help, 10), std::string(10, ' ')) + "\n";
    }
    return;
  }
  size_t w = longest_spec(rows);
  for (const auto& r : rows) {
    out += "  " + r.spec;
    if (!r.help.empty()) {
      // Help starts at column w + 4: two spaces, the padded spec, two more. With w = 10, a spec 6
      // wide gets 6 spaces. The first line follows the spec directly, so the pad that indent_lines
      // put before it is cut off again; this relies on the help not starting with a line break.
      out += std::string(w - display_width(r.spec) + 2, ' ');
      // Continuation lines align under the help column.
      out += indent_lines(wrap_to(r.help, w + 4), std::string(w + 4, ' ')).substr(w + 4);
    }
    out += "\n";
  }
}

struct HelpArgs {
  std::vector<const Arg::Data*> positionals, options;
};

}  // namespace

namespace {
// Builds the usage line in a fixed order: path, [OPTIONS], required options, required groups,
// positionals, the subcommand placeholder, and last the part after "--".
std::string usage_of(const Command& c) {
  const std::string& path = c.display_path.empty() ? c.name() : c.display_path;
  std::string u = path;
  bool any_opt = false;
  std::vector<std::string> req_opts, pos;
  std::vector<const Arg::Data*> ps;
  for (const auto& a : c.args()) {
    const auto& d = a.data();
    if (d.positional) {
      ps.push_back(&d);
      continue;
    }
    // A hidden option leaves no trace in the usage line, even when it is required.
    if (d.hidden) continue;
    // An option that is required unless something else is given can be left out, so it is covered
    // by [OPTIONS] and not spelled out.
    if (d.required && d.required_unless.empty())
      req_opts.push_back(arg_display(d));
    else
      any_opt = true;
  }
  if (!c.is_help_flag_disabled()) any_opt = true;
  if (!c.get_version().empty()) any_opt = true;
  if (any_opt) u += " [OPTIONS]";
  for (auto& r : req_opts) u += " " + r;
  // A required group stands as its alternatives: "<--a <A>|--b <B>>".
  for (const auto& g : c.groups()) {
    if (!g.is_required()) continue;
    std::vector<std::string> alts;
    // Hidden members and ids that name no argument are passed over; a group with nothing left to
    // show adds nothing.
    for (const auto& mem : g.members())
      if (auto* a = c.find_arg(mem); a && !a->data().hidden) alts.push_back(arg_display(a->data()));
    if (!alts.empty()) u += " <" + join(alts, "|") + ">";
  }
  bool has_visible_subs = false;
  for (const auto& s : c.subcommands()) has_visible_subs = has_visible_subs || !s.is_hidden();
  std::string last_part;
  for (const auto* d : ps) {
    if (d->hidden) continue;
    std::string vn = value_name_of(*d);
    std::string s = d->required ? "<" + vn + ">" : "[" + vn + "]";
    if (is_multi(*d)) s += "...";
    // Such a positional is reachable only after "--", so it is held back and written behind the
    // subcommand placeholder.
    if (d->last) {
      std::string inner = "<" + vn + ">" + (is_multi(*d) ? "..." : "");
      last_part = d->required ? " -- " + inner : " [-- " + inner + "]";
      continue;
    }
    u += " " + s;
  }
  if (!c.subcommands().empty() && has_visible_subs) {
    u += c.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  }
  u += last_part;
  return u;
}
}  // namespace

std::string Command::render_usage() const {
  return "Usage: " + usage_of(*this);
}

// The version line names the command, whatever file name the program was started under.
std::string Command::render_version() const {
  return name_ + " " + version_ + "\n";
}

namespace {
std::string render_help_impl(const Command& c, bool long_mode) {
  std::string out;
  // The long form uses the long description if there is one and otherwise the short one, so --help
  // still says what the command is for.
  std::string about = long_mode && !c.get_long_about().empty() ? c.get_long_about() : c.get_about();
  if (!about.empty()) out += about + "\n\n";
  out += c.render_usage() + "\n";

  // The long help differs from the short one when anything has a long form; it then uses the
  // layout with each help text under its argument.
  bool any_long = !c.get_long_about().empty();
  // Looks for a long form in both modes: the short help needs to know as well, because its -h row
  // then points to --help.
  for (const auto& a : c.args()) {
    const auto& d = a.data();
    if (!d.long_help.empty()) any_long = true;
    for (const auto& p : d.parser.possible)
      if (!p.hidden && !p.help.empty() && !d.hide_possible) any_long = true;
  }
  bool next_line = long_mode && any_long;
  bool help_differs = any_long;

  // Subcommands.
  std::vector<const Command*> subs;
  for (const auto& s : c.subcommands())
    if (!s.is_hidden()) subs.push_back(&s);
  // Sorts pointers, so the command's own list keeps its order. Equal order values stay in the
  // order of declaration.
  std::stable_sort(subs.begin(), subs.end(),
                   [](const Command* a, const Command* b) { return a->order_ < b->order_; });
  if (!subs.empty()) {
    std::vector<Row> rows;
    for (const auto* s : subs) {
      std::string help = s->get_about();
      std::vector<std::string> vis;
      for (const auto& [al, v] : s->aliases())
        if (v) vis.push_back(al);
      if (!vis.empty()) help += " [aliases: " + join(vis, ", ") + "]";
      rows.push_back({s->name(), help});
    }
    // Shown under the same setting by which parse_level accepts the `help` word.
    if (!c.is_help_flag_disabled())
      rows.push_back({"help", "Print this message or the help of the given subcommand(s)"});
    out += "\nCommands:\n";
    write_rows(out, rows, needs_next_line(rows, c.get_term_width()), long_mode, c.get_term_width());
  }

  // Notes take the long layout only together with next_line. --help on a command without any long
  // text therefore looks like -h, with the notes on the same line.
  auto help_text = [&](const Arg::Data& d) {
    std::string h = long_mode && !d.long_help.empty() ? d.long_help : d.help;
    if (next_line) return h + default_suffix(d, true) + possible_values_block(d);
    return h + default_suffix(d, false);
  };

  std::vector<Row> pos_rows, opt_rows;
  for (const auto& a : c.args()) {
    const auto& d = a.data();
    if (d.hidden) continue;
    (d.positional ? pos_rows : opt_rows).push_back({option_spec(d), help_text(d)});
  }
  // These were stored in the command by parse_level on entering the level, already without the
  // ones the command shadows.
  for (const auto& a : c.inherited_globals())
    if (!a.data().hidden) opt_rows.push_back({option_spec(a.data()), help_text(a.data())});
  if (!c.is_help_flag_disabled()) {
    std::string h = "Print help";
    if (help_differs) h += long_mode ? " (see a summary with '-h')" : " (see more with '--help')";
    opt_rows.push_back({"-h, --help", h});
  }
  if (!c.get_version().empty()) opt_rows.push_back({"-V, --version", "Print version"});

  // An empty section prints no heading. Unless the long layout is on for the whole page, each
  // section decides separately whether its texts fit beside the arguments.
  auto section = [&](const char* title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    out += std::string("\n") + title + ":\n";
    write_rows(out, rows, next_line || needs_next_line(rows, c.get_term_width()), long_mode,
               c.get_term_width());
  };
  section("Arguments", pos_rows);
  section("Options", opt_rows);
  if (!c.get_after_help().empty()) out += "\n" + c.get_after_help() + "\n";
  return out;
}
}  // namespace

std::string Command::render_help() const {
  return render_help_impl(*this, false);
}
std::string Command::render_long_help() const {
  return render_help_impl(*this, true);
}

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // A global argument offered to the levels below the one that declares it. `owner` is the
  // declaring level's result, where the value is stored wherever it was typed; it belongs to an
  // outer call and is valid only while that call runs.
  struct Global {
    const Arg* arg;
    ArgMatches* owner;
    const Command* cmd;
  };

  Result<ArgMatches> run(const Command& c, const std::vector<std::string>& words) {
    // Derives the path from the file name in the first word, so "/usr/bin/dorv" shows as "dorv".
    // An empty file name, as after a trailing slash, or one that is not valid UTF-8 falls back to
    // the command name. The path stays in the command, so a later parse of the same tree reuses
    // it.
    if (c.display_path.empty()) {
      std::string bin = c.name();
      if (!words.empty()) {
        std::string p = words[0];
        auto slash = p.find_last_of('/');
        std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
        if (!file.empty() && common::utf8::valid(file)) bin = file;
      }
      c.display_path = bin;
    }
    // Must come before parsing: usage lines and help texts made on the way read the display paths
    // that are set here.
    prepare(c);
    ArgMatches m;
    std::vector<Global> globals;
    // Starts at 1 because the first word is the program. An empty list is handled like a call
    // without arguments.
    auto r = parse_level(c, words, 1, m, globals);
    if (!r) return std::unexpected(std::move(r.error()));
    return m;
  }

 private:
  // Display paths for usage lines, and help flags switched off below a command that disabled it.
  // Usage paths and inherited settings for the immediate subcommands; deeper levels are prepared
  // when the parse descends into them, so unchosen subcommands stay unbuilt.
  static void prepare(const Command& c) {
    // Has to come first: a lazily built command has no subcommands to prepare until its builder
    // has run.
    c.ensure();
    for (const auto& s : c.subs_) {
      s.display_path = c.display_path + " " + s.name_;
      if (c.no_help_flag_) s.no_help_flag_ = true;
      if (s.term_width_ == 0) s.term_width_ = c.term_width_;
    }
  }

  static Error err(ErrorKind k, std::string msg, const Command& c) {
    Error e(k, std::move(msg));
    e.with_command(c);
    return e;
  }

  // Turns one word into a typed value. The order matters: encoding first, then the list of allowed
  // values, then the type. Defaults pass through here too, so they obey the same rules as typed
  // words.
  static Result<Value> convert_value(const Arg::Data& d, const std::string& raw, const Command& c) {
    auto invalid = [&](std::string detail) {
      Error e(ErrorKind::ValueValidation,
              fmt::format("invalid value '{}' for '{}': {}", raw, arg_display(d), detail));
      e.set_offending(raw).no_usage();
      e.with_command(c);
      return e;
    };
    const auto& p = d.parser;
    // Paths are exempt because file names on Unix may hold arbitrary bytes.
    if (p.type != ValueType::Path && !common::utf8::valid(raw)) {
      Error e(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
      e.with_command(c);
      return std::unexpected(e);
    }
    // Matching is exact and case-sensitive, and an alias yields the main name, so readers compare
    // against one spelling. The result is text, so a parser with a value list needs a type that is
    // read back as text.
    if (!p.possible.empty()) {
      for (const auto& pv : p.possible) {
        if (pv.name == raw) return Value(pv.name);
        for (const auto& al : pv.aliases)
          if (al == raw) return Value(pv.name);
      }
      std::vector<std::string> names;
      for (const auto& pv : p.possible)
        if (!pv.hidden) names.push_back(pv.name);
      Error e(ErrorKind::InvalidValue,
              fmt::format("invalid value '{}' for '{}'", raw, arg_display(d)));
      e.set_offending(raw).set_extra("  [possible values: " + join(names, ", ") + "]").no_usage();
      if (auto s = did_you_mean(raw, names)) e.add_tip("a similar value exists: '" + *s + "'");
      e.with_command(c);
      return std::unexpected(e);
    }
    switch (p.type) {
      case ValueType::Bool:
        if (raw == "true") return Value(true);
        if (raw == "false") return Value(false);
        {
          Error e(ErrorKind::InvalidValue,
                  fmt::format("invalid value '{}' for '{}'", raw, arg_display(d)));
          e.set_offending(raw).set_extra("  [possible values: true, false]").no_usage();
          e.with_command(c);
          return std::unexpected(e);
        }
      case ValueType::Text:
      case ValueType::Path:
        // The check's own error message becomes the detail after "invalid value ... for ...".
        if (p.check) {
          auto r = p.check(raw);
          if (!r) return std::unexpected(invalid(r.error().message()));
          return Value(*r);
        }
        return Value(raw);
      case ValueType::I64: {
        std::string_view s = raw;
        // std::from_chars accepts a minus sign but no plus sign, so a leading plus is removed
        // here: "+5" gives 5.
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        if (raw.empty()) return std::unexpected(invalid("cannot parse integer from empty string"));
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc::result_out_of_range)
          return std::unexpected(invalid("number too large to fit in target type"));
        // The comparison with the end rejects words such as "12x", where the conversion stops
        // early; the empty case is a lone "+".
        if (ec != std::errc() || ptr != s.data() + s.size() || s.empty())
          return std::unexpected(invalid("invalid digit found in string"));
        // Both bounds are inclusive and optional; a missing one appears in the message as the
        // limit of the type.
        if ((p.min_signed && v < *p.min_signed) || (p.max_signed && v > *p.max_signed))
          return std::unexpected(
              invalid(fmt::format("{} is not in {}..={}", v, p.min_signed.value_or(INT64_MIN),
                                  p.max_signed.value_or(INT64_MAX))));
        return Value(v);
      }
      default: {
        // Numbers are parsed in 64 bits and then held against the limit of the declared type:
        // "70000" for a U16 parses, exceeds 65535 and is reported as too large.
        std::uint64_t cap = p.type == ValueType::U16   ? 0xFFFFull
                            : p.type == ValueType::U32 ? 0xFFFFFFFFull
                                                       : UINT64_MAX;
        if (raw.empty()) return std::unexpected(invalid("cannot parse integer from empty string"));
        std::string_view s = raw;
        if (s[0] == '+') s.remove_prefix(1);
        // Checks the digits in advance, so "-1" is an invalid digit here and the conversion below
        // is known to use up the whole word.
        if (s.empty() ||
            !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          return std::unexpected(invalid("invalid digit found in string"));
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc::result_out_of_range || v > cap)
          return std::unexpected(invalid("number too large to fit in target type"));
        // The range comes after the type limit: a U16 with a minimum of 1 and no maximum answers
        // "0" with "0 is not in 1..=65535".
        if ((p.min && v < *p.min) || (p.max && v > *p.max))
          return std::unexpected(invalid(
              fmt::format("{} is not in {}..={}", v, p.min.value_or(0), p.max.value_or(cap))));
        return Value(v);
      }
    }
  }

  // Records one occurrence of `a` with `vals` (empty: stood alone) into `m`.
  static Result<void> record(const Arg& a, ArgMatches& m, std::vector<std::string> vals,
                             const Command& c, bool repeat_ok) {
    // Creates the entry if there is none. It counts as the first occurrence until it is marked as
    // coming from the command line.
    const auto& d = a.data();
    auto& ma = m.args[d.id];
    bool first = ma.source != ValueSource::CommandLine;
    // Repeating is allowed for appending and counting actions, and where the caller permits it:
    // positionals arrive one word at a time, and globals may be given at several levels.
    if (!first && !repeat_ok && d.action != ArgAction::Append && d.action != ArgAction::Count) {
      Error e(ErrorKind::ArgumentConflict,
              fmt::format("the argument '{}' cannot be used multiple times", arg_display(d)));
      e.set_offending(arg_display(d));
      e.with_command(c);
      return std::unexpected(e);
    }
    if (first) {
      ma = MatchedArg{};
      // The stored type is what `checked` compares on reading. A flag is Bool and a counter U64,
      // whatever its parser says.
      ma.type = d.takes_value() ? d.parser.type : ValueType::Bool;
      if (d.action == ArgAction::Count) ma.type = ValueType::U64;
    }
    ma.source = ValueSource::CommandLine;
    ++ma.occurrences;
    if (d.action == ArgAction::SetTrue) {
      // Replaces and does not append, so a repeated global flag still holds a single true.
      ma.values = {Value(true)};
      return {};
    }
    if (d.action == ArgAction::Count) {
      // The value is the running total: three occurrences leave the single value 3.
      ma.values = {Value(static_cast<std::uint64_t>(ma.occurrences))};
      return {};
    }
    if (vals.empty()) {
      // An option given alone takes its default_missing value, which is then converted like a
      // typed one. Without such a value it is only marked as present, which given_without_value
      // reports.
      if (!d.default_missing.empty()) {
        vals = d.default_missing;
      } else {
        ma.given_without_value = true;
        return {};
      }
    }
    // Too many values cannot come from take_values, which stops at the maximum, so only the
    // minimum is tested. One word for an option with two names gives "2 values required ... but 1
    // was provided".
    if (static_cast<int>(vals.size()) < d.min_values) {
      // Reported with the invalid-value kind, like a missing value.
      Error e(ErrorKind::InvalidValue,
              fmt::format("{} values required for '{}' but {} {} provided", d.min_values,
                          arg_display(d), vals.size(), vals.size() == 1 ? "was" : "were"));
      e.with_command(c);
      return std::unexpected(e);
    }
    // Values join those of earlier occurrences. `raw` is moved only after the conversion, which
    // still needs to read it.
    for (auto& raw : vals) {
      auto v = convert_value(d, raw, c);
      if (!v) return std::unexpected(std::move(v.error()));
      ma.values.push_back(std::move(*v));
      ma.raw.push_back(std::move(raw));
    }
    return {};
  }

  static std::vector<std::string> long_candidates(const Command& c,
                                                  const std::vector<Global>& globals) {
    // Names are collected without dashes, as the typed name is compared that way. Hidden options
    // and aliases of this command take part as well.
    std::vector<std::string> out;
    for (const auto& a : c.args()) {
      const auto& d = a.data();
      if (d.long_name) out.push_back(*d.long_name);
      for (const auto& [al, v] : d.aliases) out.push_back(al);
    }
    for (const auto& g : globals) {
      if (c.find_arg(g.arg->data().id)) continue;
      if (g.arg->data().long_name) out.push_back(*g.arg->data().long_name);
    }
    if (!c.is_help_flag_disabled()) out.push_back("help");
    if (!c.get_version().empty()) out.push_back("version");
    return out;
  }

  // `word` is what the message shows, `typed` the bare name to compare: for "--modle=x" they are
  // "--modle=x" and "modle". A similar option is the better guess, so the advice to use "--" is
  // given for long options only when there is none.
  static Error unknown_arg(const Command& c, const std::string& word, const std::string& typed,
                           const std::vector<Global>& globals, bool has_positional) {
    Error e(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", word));
    e.set_offending(word);
    if (word.size() > 2 && word[0] == '-' && word[1] == '-') {
      if (auto s = did_you_mean(typed, long_candidates(c, globals))) {
        e.add_tip("a similar argument exists: '--" + *s + "'");
      } else if (has_positional) {
        e.add_tip(fmt::format("to pass '{}' as a value, use '-- {}'", word, word));
      }
    } else if (has_positional) {
      e.add_tip(fmt::format("to pass '{}' as a value, use '-- {}'", word, word));
    }
    e.with_command(c);
    return e;
  }

  // Parses the words from `start` for one command. A subcommand takes over the rest of the words
  // in a nested call, so this level ends there with its own finish, after the child's.
  // Requirements met by a global typed after the subcommand name are therefore seen.
  Result<void> parse_level(const Command& c, const std::vector<std::string>& words, size_t start,
                           ArgMatches& m, std::vector<Global> globals) {
    // Registers the ids before anything is stored, so a reader can tell an absent argument from a
    // misspelled id.
    for (const auto& a : c.args()) m.declared.push_back(a.data().id);
    // Globals of ancestors that this command does not shadow with an argument of its own.
    std::vector<Global> inherited;
    for (auto& g : globals) {
      const auto& gd = g.arg->data();
      // An argument of this command with the same id or the same long name hides the ancestor's
      // global for this level and those below.
      bool shadowed = c.find_arg(gd.id) || (gd.long_name && c.find_long(*gd.long_name));
      if (!shadowed) inherited.push_back(g);
    }
    // Kept in the command for its help page; the clear removes what an earlier parse left behind.
    c.inherited_globals_.clear();
    for (const auto& g : inherited)
      if (!c.find_arg(g.arg->data().id)) c.inherited_globals_.push_back(*g.arg);
    std::vector<Global> below = inherited;
    // The command's own globals are passed on with this level's matches as owner, so `sub --flag`
    // stores the flag here and not in the matches of `sub`.
    for (const auto& a : c.args())
      if (a.data().global) below.push_back({&a, &m, &c});

    // Own arguments come before inherited ones. The second part of the pair is null for an own
    // argument; otherwise it points into `inherited`, which must not change from here on.
    auto find_long = [&](std::string_view n) -> std::pair<const Arg*, Global*> {
      if (auto* a = c.find_long(n)) return {a, nullptr};
      for (auto& g : inherited) {
        const auto& gd = g.arg->data();
        if (gd.long_name && *gd.long_name == n) return {g.arg, &g};
        for (const auto& [al, v] : gd.aliases)
          if (al == n) return {g.arg, &g};
      }
      return {nullptr, nullptr};
    };
    auto find_short = [&](char ch) -> std::pair<const Arg*, Global*> {
      if (auto* a = c.find_short(ch)) return {a, nullptr};
      for (auto& g : inherited)
        if (g.arg->data().short_name && *g.arg->data().short_name == ch) return {g.arg, &g};
      return {nullptr, nullptr};
    };

    std::vector<const Arg*> positionals;
    for (const auto& a : c.args())
      if (a.data().positional) positionals.push_back(&a);
    // Explicit indexes come first in ascending order. Positionals without one count as 1000, and
    // the stable sort keeps them in order of declaration behind the others.
    std::stable_sort(positionals.begin(), positionals.end(), [](const Arg* x, const Arg* y) {
      int xi = x->data().index ? x->data().index : 1000;
      int yi = y->data().index ? y->data().index : 1000;
      return xi < yi;
    });
    size_t pos_idx = 0;
    size_t pos_count_in_current = 0;
    bool escaped = false;    // after "--"
    bool trailing = false;   // a trailing positional has begun
    bool any_given = false;  // an argument of this level was given

    // The owner decides where the value lands. Marks the level as used, which
    // arg_required_else_help and args_conflicts_with_subcommands depend on.
    auto store = [&](const Arg* a, Global* g, std::vector<std::string> vals) -> Result<void> {
      any_given = true;
      if (g) return record(*a, *g->owner, std::move(vals), c, true);
      return record(*a, m, std::move(vals), c, a->data().global);
    };

    // Finds the positional that gets the next word, or null when they are used up. A single-valued
    // one is left after one word; a multi-valued one is never left, so with <A> [B]... the first
    // word goes to A and the rest to B.
    auto current_positional = [&]() -> const Arg* {
      while (pos_idx < positionals.size()) {
        const auto& d = positionals[pos_idx]->data();
        bool multi = is_multi(d);
        if (!multi && pos_count_in_current >= 1) {
          ++pos_idx;
          pos_count_in_current = 0;
          continue;
        }
        return positionals[pos_idx];
      }
      return nullptr;
    };
    // Callers must have checked that a positional is available. The word is recorded as an
    // occurrence of its own, which is why repeating is allowed here.
    auto push_positional = [&](const std::string& w) -> Result<void> {
      const Arg* p = current_positional();
      any_given = true;
      auto r = record(*p, m, {w}, c, true);
      if (!r) return r;
      ++pos_count_in_current;
      // From the first word of such a positional on, options and subcommands are no longer
      // recognised, so a wrapped command line keeps its own flags and even a "--".
      if (p->data().trailing || (p->data().hyphen_values && is_multi(p->data()) &&
                                 pos_count_in_current >= 1 && p->data().trailing))
        trailing = true;
      return {};
    };

    for (size_t i = start; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (!escaped && !trailing) {
        // The first "--" is dropped and switches to positionals only; a second one is an ordinary
        // value.
        if (w == "--") {
          escaped = true;
          continue;
        }
        // The positional that would take this word decides whether an unknown word with a dash may
        // be a value. One that needs "--" first does not qualify.
        const Arg* pending = current_positional();
        bool pending_hyphen = pending && pending->data().hyphen_values && !pending->data().last;
        if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
          std::string body = w.substr(2);
          // Splits at the first equals sign, so "--set=a=b" gives "a=b". "--set=" gives an empty
          // value, which differs from no value at all.
          auto eq = body.find('=');
          std::string name = eq == std::string::npos ? body : body.substr(0, eq);
          std::optional<std::string> joined;
          if (eq != std::string::npos) joined = body.substr(eq + 1);
          auto [a, g] = find_long(name);
          // Tested after the lookup, so a command can define its own `help`. The request ends the
          // parse at once, before missing arguments are checked, though an error in an earlier
          // word wins.
          if (!a && name == "help" && !c.is_help_flag_disabled()) {
            Error e(ErrorKind::DisplayHelp, "");
            e.set_rendered(c.render_long_help());
            return std::unexpected(e);
          }
          if (!a && name == "version" && !c.get_version().empty()) {
            Error e(ErrorKind::DisplayVersion, "");
            e.set_rendered(c.render_version());
            return std::unexpected(e);
          }
          if (!a) {
            // Known options have been handled by now, so a positional that accepts hyphens
            // receives only words that match no option.
            if (pending_hyphen) {
              auto r = push_positional(w);
              if (!r) return std::unexpected(r.error());
              continue;
            }
            return std::unexpected(unknown_arg(c, w, name, inherited, !positionals.empty()));
          }
          const auto& d = a->data();
          if (!d.takes_value()) {
            if (joined) {
              Error e(ErrorKind::TooManyValues,
                      fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                  *joined, arg_display(d)));
              e.set_offending(*joined);
              e.with_command(c);
              return std::unexpected(e);
            }
            auto r = store(a, g, {});
            if (!r) return std::unexpected(r.error());
            continue;
          }
          std::vector<std::string> vals;
          if (joined) {
            vals.push_back(*joined);
          } else if (d.require_equals) {
            // The next word is not taken as the value here. If the value is optional, the list
            // stays empty and record applies default_missing or marks the option as given alone.
            if (d.min_values > 0) {
              Error e(ErrorKind::NoEquals,
                      fmt::format("equal sign is needed when assigning values to '{}'",
                                  arg_display(d)));
              e.with_command(c);
              return std::unexpected(e);
            }
          } else {
            // Moves `i` past the words it takes.
            auto r = take_values(d, words, i, c);
            if (!r) return std::unexpected(r.error());
            vals = std::move(*r);
          }
          auto r = store(a, g, std::move(vals));
          if (!r) return std::unexpected(r.error());
          continue;
        }
        // A single "-" is not an option and goes on as a plain word.
        if (w.size() > 1 && w[0] == '-') {
          char ch = w[1];
          // The first letter settles whether the whole word may be a value: "-5" goes to a
          // positional that accepts hyphens if no option is called 5.
          auto [a0, g0] = find_short(ch);
          bool is_help = !a0 && ch == 'h' && !c.is_help_flag_disabled();
          bool is_ver = !a0 && ch == 'V' && !c.get_version().empty();
          if (!a0 && !is_help && !is_ver && pending_hyphen) {
            auto r = push_positional(w);
            if (!r) return std::unexpected(r.error());
            continue;
          }
          // A cluster of short flags, the last of which may take a value.
          for (size_t k = 1; k < w.size(); ++k) {
            char sc = w[k];
            auto [a, g] = find_short(sc);
            if (!a) {
              // -h shows the short help, --help the long one.
              if (sc == 'h' && !c.is_help_flag_disabled()) {
                Error e(ErrorKind::DisplayHelp, "");
                e.set_rendered(c.render_help());
                return std::unexpected(e);
              }
              if (sc == 'V' && !c.get_version().empty()) {
                Error e(ErrorKind::DisplayVersion, "");
                e.set_rendered(c.render_version());
                return std::unexpected(e);
              }
              std::string shown = std::string("-") + sc;
              return std::unexpected(unknown_arg(c, shown, shown, inherited, !positionals.empty()));
            }
            const auto& d = a->data();
            if (!d.takes_value()) {
              auto r = store(a, g, {});
              if (!r) return std::unexpected(r.error());
              continue;
            }
            std::vector<std::string> vals;
            // The rest of the word is the value: in "-vfout", with v a flag and f taking a value,
            // f gets "out". "-f=out" gives the same, and "-f=" gives an empty value without
            // reaching for the next word.
            std::string rest = w.substr(k + 1);
            if (!rest.empty() && rest[0] == '=') rest = rest.substr(1);
            if (!rest.empty() || (k + 1 < w.size())) {
              vals.push_back(rest);
            } else {
              auto r = take_values(d, words, i, c);
              if (!r) return std::unexpected(r.error());
              vals = std::move(*r);
            }
            auto r = store(a, g, std::move(vals));
            if (!r) return std::unexpected(r.error());
            // The remaining letters were used as the value, so they must not be read as further
            // flags.
            break;
          }
          continue;
        }
        // A plain word: a subcommand name first, then a positional.
        bool subs_blocked = c.is_args_conflicts_with_subcommands() && any_given;
        // Subcommand names are tried before positionals, so a value that happens to equal a name
        // has to follow "--".
        if (!subs_blocked && !trailing) {
          if (const Command* sc = c.find_subcommand(w)) {
            // Builds the chosen command and gives its own subcommands their paths before the
            // nested parse needs them.
            prepare(*sc);
            ArgMatches sm;
            auto r = parse_level(*sc, words, i + 1, sm, below);
            if (!r) return r;
            m.sub = std::make_unique<std::pair<std::string, ArgMatches>>(sc->name(), std::move(sm));
            // A subcommand was given: the level is never "empty" for its own checks.
            return finish(c, m, /*any_given=*/true);
          }
          // Reached only if no real subcommand is called `help`.
          if (w == "help" && !c.subcommands().empty() && !c.is_help_flag_disabled()) {
            return std::unexpected(help_subcommand(c, words, i + 1));
          }
        }
      }
      // Positional (or anything after "--").
      const Arg* p = current_positional();
      // Even as the next positional in line, one declared with `last` accepts words only behind
      // "--", and the tip says so.
      if (p && p->data().last && !escaped) {
        Error e(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", w));
        e.set_offending(w).add_tip(fmt::format("to pass '{}' as a value, use '-- {}'", w, w));
        e.with_command(c);
        return std::unexpected(e);
      }
      // No positional is left. The word is reported as a wrong subcommand if it resembles one or
      // if the command has no positionals, and otherwise as a surplus argument.
      if (!p) {
        bool blocked = c.is_args_conflicts_with_subcommands() && any_given;
        if (!escaped && !blocked && !c.subcommands().empty()) {
          std::vector<std::string> cands;
          for (const auto& s : c.subcommands()) {
            if (s.is_hidden()) continue;
            cands.push_back(s.name());
            for (const auto& [al, v] : s.aliases()) cands.push_back(al);
          }
          if (!c.is_help_flag_disabled()) cands.push_back("help");
          auto sug = did_you_mean(w, cands);
          if (sug || positionals.empty()) {
            Error e(ErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", w));
            e.set_offending(w);
            if (sug) e.add_tip("a similar subcommand exists: '" + *sug + "'");
            e.with_command(c);
            return std::unexpected(e);
          }
        }
        Error e(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", w));
        e.set_offending(w);
        e.with_command(c);
        return std::unexpected(e);
      }
      auto r = push_positional(w);
      if (!r) return std::unexpected(r.error());
    }
    return finish(c, m, any_given);
  }

  // Values for an option given without "=": the next words, unless they look like options.
  static Result<std::vector<std::string>> take_values(const Arg::Data& d,
                                                      const std::vector<std::string>& words,
                                                      size_t& i, const Command& c) {
    std::vector<std::string> vals;
    // Turns "no limit" into a number the loop can compare with. Such an option takes plain words
    // up to the next one that looks like an option, subcommand names included.
    int max = d.max_values < 0 ? INT32_MAX : d.max_values;
    // Looks one word ahead so that `i` stays on the last word used; the caller's loop then steps
    // to the one after it.
    while (static_cast<int>(vals.size()) < max && i + 1 < words.size()) {
      const std::string& nx = words[i + 1];
      // A lone "-" is accepted as a value, as programs often use it for standard input or output.
      bool looks_flag = nx.size() > 1 && nx[0] == '-';
      if (looks_flag && !d.hyphen_values) {
        // A negative number is still a flag-looking word here; options that want it say so.
        break;
      }
      if (nx == "--" && !d.hyphen_values) break;
      vals.push_back(nx);
      ++i;
      if (d.max_values == 1) break;
    }
    // No word was available. That is an error only if a value is required; otherwise the empty
    // list goes back and record decides what it means.
    if (vals.empty() && d.min_values > 0) {
      Error e(ErrorKind::InvalidValue,
              fmt::format("a value is required for '{}' but none was supplied", arg_display(d)));
      if (!d.parser.possible.empty()) {
        std::vector<std::string> names;
        for (const auto& pv : d.parser.possible)
          if (!pv.hidden) names.push_back(pv.name);
        e.set_extra("  [possible values: " + join(names, ", ") + "]");
      }
      e.no_usage();
      e.with_command(c);
      return std::unexpected(e);
    }
    return vals;
  }

  // Answers `help a b` by walking the names from the current command. The result is an Error
  // either way: the help text of the last command, or a complaint about the first name not found,
  // with the usage of the command it was looked up in.
  static Error help_subcommand(const Command& c, const std::vector<std::string>& words,
                               size_t start) {
    const Command* cur = &c;
    for (size_t i = start; i < words.size(); ++i) {
      const Command* sc = cur->find_subcommand(words[i]);
      if (!sc) {
        Error e(ErrorKind::InvalidSubcommand,
                fmt::format("unrecognized subcommand '{}'", words[i]));
        e.set_offending(words[i]);
        e.with_command(*cur);
        return e;
      }
      cur = sc;
      // Needed at each step, since both the next lookup and the rendered help depend on the
      // command being built and its children having paths.
      prepare(*cur);
    }
    Error e(ErrorKind::DisplayHelp, "");
    e.set_rendered(cur->render_long_help());
    return e;
  }

  // The id may name an argument or a group; a group counts as given as soon as one of its members
  // is.
  static bool given_id(const Command& c, const ArgMatches& m, const std::string& id) {
    if (m.given(id)) return true;
    for (const auto& g : c.groups())
      if (g.id() == id)
        for (const auto& mem : g.members())
          if (m.given(mem)) return true;
    return false;
  }

  // Shows a group as its members, as in "<--a|--b>". An id that is neither an argument nor a group
  // is shown as written.
  static std::string display_id(const Command& c, const std::string& id) {
    if (auto* a = c.find_arg(id)) return arg_display(a->data());
    for (const auto& g : c.groups())
      if (g.id() == id) {
        std::vector<std::string> v;
        for (const auto& mem : g.members())
          if (auto* a = c.find_arg(mem)) v.push_back(arg_display(a->data()));
        return "<" + join(v, "|") + ">";
      }
    return id;
  }

  // Closes a level. The first failing check is the one reported, in this order: nothing given,
  // missing subcommand, conflicts, groups, missing arguments. Defaults come last and are stored
  // only if the checks pass.
  Result<void> finish(const Command& c, ArgMatches& m, bool any_given) {
    // Comes first so that a bare call shows the help page and not a complaint about a missing
    // subcommand or argument.
    if (c.is_arg_required_else_help() && !any_given && !m.sub) {
      Error e(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, "");
      e.set_rendered(c.render_help());
      return std::unexpected(e);
    }
    if (c.is_subcommand_required() && !m.sub) {
      std::vector<std::string> names;
      for (const auto& s : c.subcommands())
        if (!s.is_hidden()) names.push_back(s.name());
      if (!c.is_help_flag_disabled()) names.push_back("help");
      const std::string& path = c.display_path.empty() ? c.name() : c.display_path;
      Error e(ErrorKind::MissingSubcommand,
              fmt::format("'{}' requires a subcommand but one was not provided", path));
      e.set_extra("  [subcommands: " + join(names, ", ") + "]");
      e.with_command(c);
      return std::unexpected(e);
    }
    // Conflicts, both ways.
    for (const auto& a : c.args()) {
      const auto& d = a.data();
      if (!m.given(d.id)) continue;
      for (const auto& other : d.conflicts) {
        // An argument may appear in its own list, for instance when one list is shared by several;
        // it does not conflict with itself.
        if (other == d.id) continue;
        if (given_id(c, m, other)) {
          Error e(ErrorKind::ArgumentConflict,
                  fmt::format("the argument '{}' cannot be used with '{}'", arg_display(d),
                              display_id(c, other)));
          e.set_offending(arg_display(d));
          e.with_command(c);
          return std::unexpected(e);
        }
      }
      // Finds conflicts declared only on the other side, directly or through a group that contains
      // this argument.
      for (const auto& b : c.args()) {
        const auto& bd = b.data();
        if (&bd == &d || !m.given(bd.id)) continue;
        bool names_d =
            std::find(bd.conflicts.begin(), bd.conflicts.end(), d.id) != bd.conflicts.end();
        if (!names_d) {
          for (const auto& g : c.groups())
            if (std::find(bd.conflicts.begin(), bd.conflicts.end(), g.id()) != bd.conflicts.end() &&
                std::find(g.members().begin(), g.members().end(), d.id) != g.members().end())
              names_d = true;
        }
        // The argument with the lower order is named first, whichever side declared the conflict.
        // If --a has order 1 and --b, with order 2, conflicts with it, the message reads "'--a'
        // cannot be used with '--b'".
        if (names_d && bd.order > d.order) {
          Error e(ErrorKind::ArgumentConflict,
                  fmt::format("the argument '{}' cannot be used with '{}'", arg_display(d),
                              arg_display(bd)));
          e.set_offending(arg_display(d));
          e.with_command(c);
          return std::unexpected(e);
        }
      }
    }
    // Groups: at most one member unless multiple. The pair named is the first two given members
    // in declaration order, as conflicts declared on the members themselves would name them.
    for (const auto& g : c.groups()) {
      // Collects members by walking the command's arguments, not the group's list, because that
      // walk gives the order of declaration.
      std::vector<const Arg::Data*> given;
      for (const auto& a : c.args()) {
        const auto& d = a.data();
        if (m.given(d.id) &&
            std::find(g.members().begin(), g.members().end(), d.id) != g.members().end())
          given.push_back(&d);
      }
      if (!g.is_multiple() && given.size() > 1) {
        Error e(ErrorKind::ArgumentConflict,
                fmt::format("the argument '{}' cannot be used with '{}'", arg_display(*given[0]),
                            arg_display(*given[1])));
        e.set_offending(arg_display(*given[0]));
        e.with_command(c);
        return std::unexpected(e);
      }
    }
    // Required and requires.
    std::vector<std::string> missing;
    for (const auto& a : c.args()) {
      const auto& d = a.data();
      if (m.given(d.id)) {
        // What a given argument requires may be another argument or a group.
        for (const auto& r : d.requires_ids)
          if (!given_id(c, m, r)) missing.push_back(display_id(c, r));
        continue;
      }
      if (!d.required) continue;
      bool excused = false;
      // One of the listed alternatives is enough to excuse the argument.
      for (const auto& u : d.required_unless) excused = excused || given_id(c, m, u);
      if (!excused) missing.push_back(arg_display(d));
    }
    // Required groups after the single arguments, as the usage line orders them.
    for (const auto& g : c.groups()) {
      if (!g.is_required()) continue;
      bool any = false;
      // Only members typed by the user satisfy the group; a member's default does not.
      for (const auto& mem : g.members()) any = any || m.given(mem);
      if (!any) missing.push_back(display_id(c, g.id()));
    }
    if (!missing.empty()) {
      // Lists everything missing at once, so the user need not discover the gaps one by one.
      std::string msg = "the following required arguments were not provided:";
      for (const auto& s : missing) msg += "\n  " + s;
      Error e(ErrorKind::MissingRequiredArgument, msg);
      e.with_command(c);
      return std::unexpected(e);
    }
    // Defaults.
    for (const auto& a : c.args()) {
      const auto& d = a.data();
      auto it = m.args.find(d.id);
      // Keeps what was typed, including an option given without a value.
      if (it != m.args.end() && it->second.source == ValueSource::CommandLine) continue;
      MatchedArg ma;
      ma.source = ValueSource::Default;
      // Absent flags get an explicit false and absent counters 0, so get_flag finds a value for a
      // flag that was not typed.
      if (d.action == ArgAction::SetTrue) {
        ma.type = ValueType::Bool;
        ma.values = {Value(false)};
      } else if (d.action == ArgAction::Count) {
        ma.type = ValueType::U64;
        ma.values = {Value(std::uint64_t{0})};
      } else if (d.takes_value()) {
        // An option without defaults still gets an entry, with its type and no values. Reading it
        // gives an empty result, and `contains` is false.
        ma.type = d.parser.type;
        for (const auto& dv : d.defaults) {
          auto v = convert_value(d, dv, c);
          // A default that its own parser rejects makes the parse fail with the same message as a
          // typed value.
          if (!v) return std::unexpected(std::move(v.error()));
          ma.values.push_back(std::move(*v));
          ma.raw.push_back(dv);
        }
      } else {
        continue;
      }
      m.args[d.id] = std::move(ma);
    }
    return {};
  }
};

// Entry point of the parse. The first word must be the program name. Help and version requests
// come back as an Error, so the caller prints it and exits with its exit_code, whatever the kind.
Result<ArgMatches> try_get_matches(const Command& cmd, const std::vector<std::string>& words) {
  Parser p;
  return p.run(cmd, words);
}

}  // namespace dorv::cli
