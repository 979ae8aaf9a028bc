/*
 * Turns the JSON rule entries of the configuration layers into checked rule structs, and their
 * patterns into RE2 expressions. The two array readers hand each element to a rule parser, which
 * passes patterns, wrapper names and argument predicates down to smaller parsers. An error found
 * at the bottom travels up as a result value, not an exception, and costs the one rule it belongs
 * to. Patterns are compiled during parsing merely to prove them valid: the structs keep the text,
 * so matching needs a compile of its own. The functions share no state.
 */
#include "settings/config/rules.hpp"

#include <fmt/core.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/settings/names.hpp"

namespace dorv::config {

// The replace handler matters: with the default strict one, dump throws on invalid UTF-8, and
// building an error message would itself fail. Bad bytes come out as U+FFFD instead.
std::string json_quote(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// RE2 has no extended mode: white space and # comments outside classes are dropped first.
std::string strip_extended(std::string_view body) {
  // Walks the text once with three flags. Escapes are tested before classes and comments, so an
  // escaped space, "\#" or "\[" is kept and changes no state. For example " a b # note" followed
  // by a newline and "c" becomes "abc", while "[ #]" keeps its space and hash.
  std::string out;
  bool in_class = false, esc = false, comment = false;
  for (char c : body) {
    if (comment) {
      if (c == '\n') comment = false;
      continue;
    }
    if (esc) {
      out += c;
      esc = false;
      continue;
    }
    if (c == '\\') {
      out += c;
      esc = true;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      continue;
    }
    if (c == '#') {
      comment = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    out += c;
  }
  return out;
}

// Rewrites a glob as a regular expression body without anchors. For example "rm -r[!f]*.o" becomes
// "rm -r[^f].*\.o": the "!" right after the bracket turns into "^", the star into ".*", and the
// dot is escaped so that it matches only itself.
common::Result<std::string> translate_glob(std::string_view glob) {
  std::string out;
  int open = 0;
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (open == 0) {
      // These rewrites apply only outside a class, so "[*]" stays a class holding a literal star.
      // The continue statements move the for loop on; a character that reaches default drops to
      // the bracket handling below.
      switch (c) {
        case '*':
          out += ".*";
          continue;
        case '?':
          out += '.';
          continue;
        case ']':
          return common::fail(std::string("unmatched ']' in glob pattern"));
        case '\\':
        case '.':
        case '+':
        case '^':
        case '$':
        case '(':
        case ')':
        case '{':
        case '}':
        case '|':
          out += '\\';
          out += c;
          continue;
        default:
          break;
      }
    }
    if (c == '[') {
      out += '[';
      ++open;
      if (i + 1 < glob.size() && glob[i + 1] == '!') {
        out += '^';
        ++i;
      }
      continue;
    }
    if (c == ']') {
      out += ']';
      --open;
      continue;
    }
    out += c;
  }
  // Reported here so that the message speaks of the glob the user wrote, not of the expression
  // built from it.
  if (open > 0) return common::fail(std::string("unmatched '[' in glob pattern"));
  return out;
}

// An absent or non-string match_mode counts as glob; only an unknown string is an error. In that
// case the result is empty and *error holds the text, so callers must test the result before they
// read the mode.
std::optional<MatchMode> mode_of(const Json& entry, std::string* error, const std::string& who) {
  auto it = entry.find("match_mode");
  if (it == entry.end() || !it->is_string()) return MatchMode::glob;
  const auto& s = it->get_ref<const std::string&>();
  if (s == "regex") return MatchMode::regex;
  if (s == "glob") return MatchMode::glob;
  *error = fmt::format("{} has unknown match_mode {}; expected \"glob\" or \"regex\"", who,
                       json_quote(s));
  return std::nullopt;
}

// Returns null both for a missing key and for a value of another type, which is why callers report
// a number under "match" as a missing string field. The pointer refers into obj and is valid only
// while obj lives unchanged.
const std::string* string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// The non-capturing group makes the anchors cover the whole body. Without it the regex "a|b" would
// read as "^a|b$" and accept anything that starts with a or ends with b. The glob "git *" gives
// "(?i)^(?:git .*)$". Extended mode is recognised only as a literal "(?x)" at the very start,
// which is cut off because RE2 would reject the flag.
common::Result<std::string> pattern_expression(std::string_view pattern, bool is_regex) {
  std::string body;
  if (is_regex) {
    if (pattern.starts_with("(?x)"))
      body = strip_extended(pattern.substr(4));
    else
      body = std::string(pattern);
  } else {
    auto t = translate_glob(pattern);
    if (!t) return std::unexpected(t.error());
    body = *t;
  }
  return "(?i)^(?:" + body + ")$";
}

common::Result<std::shared_ptr<const re2::RE2>> compile_glob_pattern(std::string_view pattern,
                                                                     bool is_regex) {
  auto expr = pattern_expression(pattern, is_regex);
  if (!expr) return std::unexpected(expr.error());
  RE2::Options opts;
  // RE2 would otherwise write its own log line for a bad pattern; the text from re->error() goes
  // back to the caller instead.
  opts.set_log_errors(false);
  // The limit is 1 << 20 = 1048576 bytes. A pattern whose program does not fit is not ok() after
  // construction and so fails like a syntax error.
  opts.set_max_mem(kPatternMemoryLimit);
  auto re = std::make_shared<const re2::RE2>(*expr, opts);
  if (!re->ok()) return common::fail(re->error());
  return re;
}

// A null pointer means that the key was absent and gives an empty list. A JSON null is a present
// value and fails the array test. Names are stored in lower case, so "SUDO" becomes "sudo" and
// later comparisons can be exact; order and duplicates are kept.
common::Result<std::vector<std::string>> parse_through_wrappers(const Json* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (!value->is_array()) return common::fail(std::string("through_wrappers must be an array"));
  for (const auto& el : *value) {
    if (!el.is_string())
      return common::fail(std::string("through_wrappers entries must be strings"));
    auto low = common::ascii::lower(el.get_ref<const std::string&>());
    if (low != "sudo" && low != "env" && low != "command" && low != "exec")
      return common::fail(
          fmt::format("unsupported through_wrappers entry {}; expected sudo, env, command, or exec",
                      json_quote(low)));
    out.push_back(std::move(low));
  }
  return out;
}

// Accepts a bare string, which is shorthand for a glob, or an object with match and an optional
// match_mode. Unknown fields are refused here, unlike in a rule entry or a pipeline stage, where
// they are ignored.
common::Result<RulePattern> parse_pattern_entry(const Json& entry, const std::string& label) {
  RulePattern p;
  if (entry.is_string()) {
    p.match = entry.get<std::string>();
  } else if (entry.is_object()) {
    for (const auto& [k, v] : entry.items())
      if (k != "match" && k != "match_mode")
        return common::fail(
            fmt::format("{} pattern has unknown field {}", label, json_quote(k)));
    auto* m = string_member(entry, "match");
    if (!m)
      return common::fail(
          fmt::format("{} pattern missing required string field \"match\"", label));
    p.match = *m;
    std::string err;
    auto mode = mode_of(entry, &err, label);
    if (!mode) return common::fail(err);
    p.match_mode = *mode;
  } else {
    return common::fail(fmt::format("{} pattern must be a string or JSON object", label));
  }
  // The compiled expression is dropped at once; what counts is whether it compiles and, if not,
  // the engine's message.
  if (auto c = compile_glob_pattern(p.match, p.match_mode == MatchMode::regex); !c)
    return common::fail(fmt::format("{} has invalid pattern {}: {}", label, json_quote(p.match),
                                       c.error().message()));
  return p;
}

// A missing key gives an empty list, which parse_arguments_predicate treats like an empty array.
// The first bad element fails the whole list, and through it the rule.
common::Result<std::vector<RulePattern>> parse_pattern_list(const Json& args,
                                                            const std::string& key) {
  std::vector<RulePattern> out;
  auto it = args.find(key);
  if (it == args.end()) return out;
  if (!it->is_array()) return common::fail(fmt::format("arguments.{} must be an array", key));
  for (const auto& el : *it) {
    auto p = parse_pattern_entry(el, "arguments." + key);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

common::Result<std::vector<char32_t>> parse_short_flag_list(const Json& args,
                                                            const std::string& key) {
  std::vector<char32_t> out;
  auto it = args.find(key);
  if (it == args.end()) return out;
  if (!it->is_array()) return common::fail(fmt::format("arguments.{} must be an array", key));
  for (const auto& el : *it) {
    if (!el.is_string())
      return common::fail(fmt::format("arguments.{} entries must be strings", key));
    const auto& s = el.get_ref<const std::string&>();
    if (s.empty())
      return common::fail(fmt::format("arguments.{} entries must be one flag character", key));
    // Length is counted in code points, not bytes, so a non-ASCII letter can be a flag. "v" is
    // accepted, "-v" decodes to two characters and is refused, and a lone "-" is refused by the
    // second test.
    auto cps = common::utf8::decode_all(s);
    if (cps.size() != 1 || cps[0] == U'-')
      return common::fail(fmt::format(
          "arguments.{} entry {} must be one flag character without '-'", key, json_quote(s)));
    out.push_back(cps[0]);
  }
  return out;
}

// Calls itself for each any_of element with depth + 1, and the depth test comes first so that
// recursion from file input is bounded. The callers here start at 0, so depths 0 to 8 pass and an
// element at depth 9 fails the whole rule.
common::Result<ArgumentsPredicate> parse_arguments_predicate(const Json& value, int depth) {
  if (depth > kMaxArgumentsNesting)
    return common::fail(
        fmt::format("arguments.any_of nesting exceeds {} levels", kMaxArgumentsNesting));
  if (!value.is_object()) return common::fail(std::string("arguments must be a JSON object"));
  static const char* known[] = {"any",
                                "all",
                                "none",
                                "prefix",
                                "any_of",
                                "ordered",
                                "contiguous",
                                "short_flags_any",
                                "short_flags_all"};
  // A misspelt key must fail loudly: if it were skipped, its condition would vanish and the rule
  // would apply more widely than written. A new predicate field has to be added to this list as
  // well as to the parsing and the emptiness test below.
  for (const auto& [k, v] : value.items()) {
    bool ok = false;
    for (auto* n : known) ok = ok || k == n;
    if (!ok) return common::fail(fmt::format("arguments has unknown field {}", json_quote(k)));
  }
  ArgumentsPredicate p;
  if (auto it = value.find("any_of"); it != value.end()) {
    if (!it->is_array()) return common::fail(std::string("arguments.any_of must be an array"));
    for (const auto& el : *it) {
      auto nested = parse_arguments_predicate(el, depth + 1);
      if (!nested) return std::unexpected(nested.error());
      p.any_of.push_back(std::move(*nested));
    }
  }
  // Pairs each key with the member that receives its list. The pointers refer into p, so p must
  // stay in place until the loop ends. The table order also decides which error is reported when
  // several lists are bad.
  std::pair<const char*, std::vector<RulePattern>*> lists[] = {
      {"prefix", &p.prefix}, {"ordered", &p.ordered}, {"contiguous", &p.contiguous},
      {"any", &p.any},       {"all", &p.all},         {"none", &p.none}};
  for (auto& [key, dst] : lists) {
    auto l = parse_pattern_list(value, key);
    if (!l) return std::unexpected(l.error());
    *dst = std::move(*l);
  }
  auto sa = parse_short_flag_list(value, "short_flags_any");
  if (!sa) return std::unexpected(sa.error());
  p.short_flags_any = std::move(*sa);
  auto sl = parse_short_flag_list(value, "short_flags_all");
  if (!sl) return std::unexpected(sl.error());
  p.short_flags_all = std::move(*sl);
  // An empty list counts the same as an absent one, so {"any": []} is refused just like {}. A
  // predicate that gets past this point therefore holds at least one condition.
  if (p.prefix.empty() && p.ordered.empty() && p.contiguous.empty() && p.any.empty() &&
      p.all.empty() && p.none.empty() && p.short_flags_any.empty() && p.short_flags_all.empty() &&
      p.any_of.empty())
    return common::fail(std::string("arguments must contain at least one non-empty predicate"));
  return p;
}

// The fields differ in strictness. match and replacement must be strings, and a bad
// through_wrappers or arguments value rejects the rule. A wrong type in id, reason,
// passthrough_prefixes or allow_override is ignored and leaves the default, so "allow_override":
// "yes" stays false.
common::Result<BadCommandRule> parse_bad_command_rule(const Json& entry, std::size_t position) {
  if (!entry.is_object())
    return common::fail(std::string("bad_commands entry is not a JSON object"));
  BadCommandRule r;
  r.position = position;
  auto* m = string_member(entry, "match");
  if (!m)
    return common::fail(
        std::string("bad_commands entry missing required string field \"match\""));
  r.match = *m;
  auto* rep = string_member(entry, "replacement");
  if (!rep)
    return common::fail(
        std::string("bad_commands entry missing required string field \"replacement\""));
  r.replacement = *rep;
  if (auto* reason = string_member(entry, "reason")) r.reason = *reason;
  if (auto* id = string_member(entry, "id")) r.id = *id;
  std::string err;
  auto mode = mode_of(entry, &err, "bad_commands entry");
  if (!mode) return common::fail(err);
  r.match_mode = *mode;
  // Non-string elements are skipped one by one, and the remaining prefixes still take effect.
  if (auto it = entry.find("passthrough_prefixes"); it != entry.end() && it->is_array())
    for (const auto& el : *it)
      if (el.is_string()) r.passthrough_prefixes.push_back(el.get<std::string>());
  if (auto it = entry.find("allow_override"); it != entry.end() && it->is_boolean())
    r.allow_override = it->get<bool>();
  auto tw_it = entry.find("through_wrappers");
  // Passes a pointer so that the parser can tell an absent key from a present value of the wrong
  // type.
  auto tw = parse_through_wrappers(tw_it == entry.end() ? nullptr : &*tw_it);
  if (!tw) return std::unexpected(tw.error());
  r.through_wrappers = std::move(*tw);
  if (auto it = entry.find("arguments"); it != entry.end()) {
    auto a = parse_arguments_predicate(*it, 0);
    if (!a) return std::unexpected(a.error());
    r.arguments = std::move(*a);
  }
  // A bad pattern names its rule, so the user can find it among the layers.
  if (auto c = compile_glob_pattern(r.match, r.match_mode == MatchMode::regex); !c)
    return common::fail(
        fmt::format("bad_commands entry {} has invalid pattern {}: {}",
                    r.id ? json_quote(*r.id) : fmt::format("at position {}", position),
                    json_quote(r.match), c.error().message()));
  return r;
}

// Follows the same steps as a command rule, with the label naming the stage in each message.
// through_wrappers and arguments belong to the single stage, so stages of one pipeline can differ
// in both.
common::Result<PipelineStage> parse_pipeline_stage(const Json& stage, const std::string& label) {
  if (!stage.is_object()) return common::fail(fmt::format("{} must be a JSON object", label));
  PipelineStage s;
  auto* m = string_member(stage, "match");
  if (!m) return common::fail(fmt::format("{} missing required string field \"match\"", label));
  s.match = *m;
  std::string err;
  auto mode = mode_of(stage, &err, label);
  if (!mode) return common::fail(err);
  s.match_mode = *mode;
  if (auto c = compile_glob_pattern(s.match, s.match_mode == MatchMode::regex); !c)
    return common::fail(fmt::format("{} has invalid pattern {}: {}", label, json_quote(s.match),
                                       c.error().message()));
  auto tw_it = stage.find("through_wrappers");
  auto tw = parse_through_wrappers(tw_it == stage.end() ? nullptr : &*tw_it);
  if (!tw) return std::unexpected(tw.error());
  s.through_wrappers = std::move(*tw);
  if (auto it = stage.find("arguments"); it != stage.end()) {
    auto a = parse_arguments_predicate(*it, 0);
    if (!a) return std::unexpected(a.error());
    s.arguments = std::move(*a);
  }
  return s;
}

common::Result<BadPipelineRule> parse_bad_pipeline_rule(const Json& entry) {
  if (!entry.is_object())
    return common::fail(std::string("bad_pipelines entry is not a JSON object"));
  auto stages = entry.find("stages");
  if (stages == entry.end() || !stages->is_array())
    return common::fail(
        std::string("bad_pipelines entry missing required array field \"stages\""));
  BadPipelineRule r;
  size_t i = 0;
  for (const auto& st : *stages) {
    // Stage labels count from 0. One bad stage rejects the whole pipeline rule, since matching
    // with a stage left out would mean a different pipeline.
    auto s = parse_pipeline_stage(st, fmt::format("bad_pipelines stage {}", i++));
    if (!s) return std::unexpected(s.error());
    r.stages.push_back(std::move(*s));
  }
  // Tested after the loop, so an error inside a stage is reported before a short list.
  if (r.stages.size() < 2)
    return common::fail(std::string("bad_pipelines entry must contain at least two stages"));
  auto* rep = string_member(entry, "replacement");
  if (!rep)
    return common::fail(
        std::string("bad_pipelines entry missing required string field \"replacement\""));
  r.replacement = *rep;
  if (auto* id = string_member(entry, "id")) r.id = *id;
  if (auto* reason = string_member(entry, "reason")) r.reason = *reason;
  if (auto it = entry.find("allow_override"); it != entry.end() && it->is_boolean())
    r.allow_override = it->get<bool>();
  return r;
}

common::Result<std::vector<BadCommandRule>> read_bad_commands(const Json& value) {
  if (!value.is_array())
    return common::fail(
        fmt::format("invalid type: {}, expected a sequence for bad_commands", value.type_name()));
  std::vector<BadCommandRule> out;
  size_t pos = 0;
  for (const auto& el : value) {
    // The position advances for skipped entries too and stays the index in the source array: if
    // the second of three entries is malformed, the survivors carry 0 and 2.
    auto r = parse_bad_command_rule(el, pos++);
    if (!r) {
      common::log::write_prefixed(
          "dorv: ", common::log::Level::plain,
          fmt::format("skipping malformed bad_commands rule: {}; ignoring", r.error().message()));
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

// Works like read_bad_commands, but pipeline rules carry no position, so the log line for a
// dropped one gives only the reason.
common::Result<std::vector<BadPipelineRule>> read_bad_pipelines(const Json& value) {
  if (!value.is_array())
    return common::fail(
        fmt::format("invalid type: {}, expected a sequence for bad_pipelines", value.type_name()));
  std::vector<BadPipelineRule> out;
  for (const auto& el : value) {
    auto r = parse_bad_pipeline_rule(el);
    if (!r) {
      common::log::write_prefixed(
          "dorv: ", common::log::Level::plain,
          fmt::format("skipping malformed bad_pipelines rule: {}; ignoring", r.error().message()));
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

// The rule structs hold plain values and no pointers, so the copy is deep and changing it leaves
// the source untouched.
std::vector<BadCommandRule> clone_command_rules(const std::vector<BadCommandRule>& rules) {
  return rules;
}
std::vector<BadPipelineRule> clone_pipeline_rules(const std::vector<BadPipelineRule>& rules) {
  return rules;
}

}  // namespace dorv::config
