/*
 * Checks that a workflow script opens with its meta declaration, rewrites the script into an
 * asynchronous main for the engine, and reads the meta record from JSON text. The rewrite works on
 * text alone: it finds where the object literal ends and leaves the evaluation to the script
 * engine, where the literal's value is reported as JSON. Wrong keys, types or lengths therefore
 * surface in the strict readers and not in the rewrite. Failures on both paths come back as
 * MetaError values.
 */
#include "workflow/workflow/meta.hpp"

#include "common/utf8.hpp"
#include "strict_json/fields.hpp"

namespace dorv::workflow::meta {

namespace {

// white_space_len gives a length in bytes, so a multi-byte white space character is passed whole;
// a length of 0 ends the walk.
std::size_t skip_white_space(std::string_view s, std::size_t at) {
  while (std::size_t len = common::utf8::white_space_len(s, at)) at += len;
  return at;
}

// Where the object literal that opens at `open` ends (one past its closing brace), or none when
// the text ends first. Strings and comments are skipped; regular expressions are not recognised.
std::optional<std::size_t> literal_end(std::string_view s, std::size_t open) {
  // Depth counts braces only. For `{a: {b: 1}}` it goes 1, 2, 1, 0 and the function returns after
  // the second closing brace. `open` must stand on a '{', since a closing brace met at depth 0
  // would wrap the unsigned counter.
  std::size_t depth = 0;
  std::size_t i = open;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '{') {
      ++depth;
      ++i;
    } else if (c == '}') {
      ++i;
      if (--depth == 0) return i;
    } else if (c == '"' || c == '\'' || c == '`') {
      // A backslash takes the next character with it, so `'it\'s }'` ends at its last quote and
      // the brace inside does not count.
      ++i;
      while (i < s.size() && s[i] != c) i += s[i] == '\\' ? 2 : 1;
      // An escape at the very end of the text moves i one past the size, hence the test for at
      // least the size.
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const auto close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 2;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      const auto nl = s.find('\n', i + 2);
      if (nl == std::string_view::npos) return std::nullopt;
      i = nl + 1;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// Both records refuse keys they do not name; a meta is an object only.
constexpr auto phase_fields = [](auto& v, auto& o) {
  v("title", o.title);
  v("detail", o.detail, strict_json::defaulted);
};
constexpr strict_json::Fields kPhase{"struct Phase", phase_fields,
                                     {.deny_unknown_fields = true}};
constexpr auto meta_fields = [](auto& v, auto& o) {
  v("name", o.name);
  v("description", o.description);
  v("phases", o.phases, strict_json::defaulted);
};
constexpr strict_json::Fields kMeta{"struct Meta", meta_fields,
                                    {.deny_unknown_fields = true, .allow_array = false}};

}  // namespace

strict_json::Status read_json(strict_json::Reader& r, Phase& out) {
  // The array form is [title] or [title, detail]; longer arrays name their whole length.
  if (r.peek() == strict_json::Kind::array) {
    std::size_t count = 0;
    auto status = r.read_array([&](strict_json::Reader& e) -> strict_json::Status {
      switch (count++) {
        case 0:
          return e.read(out.title);
        case 1:
          return e.read(out.detail);
        default:
          // Extra elements are still consumed, so the reader gets to the end of the array and
          // count covers them all.
          return e.skip();
      }
    });
    // A failure inside an element is reported ahead of a wrong length.
    if (!status) return status;
    if (count == 0)
      return std::unexpected(r.custom("invalid length 0, expected struct Phase with 2 elements"));
    if (count > 2)
      return std::unexpected(r.custom("invalid length " + std::to_string(count) +
                                      ", expected fewer elements in array"));
    return {};
  }
  return kPhase.read(r, out);
}

strict_json::Status read_json(strict_json::Reader& r, Meta& out) {
  return kMeta.read(r, out);
}

std::string MetaError::message() const {
  switch (kind_) {
    case Kind::NoMetaExport:
      return "workflow script must begin with `export const meta = {...}`";
    case Kind::Invalid:
      return "invalid workflow meta: " + text_;
    case Kind::UndeclaredPhase:
      return "phase(\"" + text_ + "\") is not declared in meta.phases";
  }
  // Reached only if kind_ holds none of the enumerators.
  return {};
}

common::Result<std::string, MetaError> prepare_script(std::string_view source) {
  constexpr std::string_view kHead = "export const meta";
  const std::string_view rest = source.substr(skip_white_space(source, 0));
  if (!rest.starts_with(kHead)) return std::unexpected(MetaError::no_meta_export());
  // Only white space may stand between the head and '='. In `export const metadata = {}` the head
  // matches the first 17 bytes, the skip stays at 17 and '=' is at 22, so the script is refused.
  const auto eq = rest.find('=', kHead.size());
  if (eq == std::string_view::npos || skip_white_space(rest.substr(0, eq), kHead.size()) != eq)
    return std::unexpected(MetaError::no_meta_export());
  const std::size_t open = skip_white_space(rest, eq + 1);
  if (open >= rest.size() || rest[open] != '{')
    return std::unexpected(MetaError::invalid("meta must be an object literal"));
  const auto end = literal_end(rest, open);
  if (!end) return std::unexpected(MetaError::invalid("unterminated meta literal"));
  std::string out = "globalThis.__dorv_main = (async () => {\nconst meta = ";
  out += rest.substr(open, *end - open);
  // The report runs before any of the script's own statements, and `meta` stays a constant they
  // can use.
  out += ";\n__dorv_meta(JSON.stringify(meta));\n";
  out += rest.substr(*end);
  // The leading line break keeps a script that ends in a line comment from swallowing the closing
  // brace. The handler stores the message and throws again, so the promise stays rejected.
  out +=
      "\n})().catch((e) => { globalThis.__dorv_error = (e && e.message !== undefined) ? "
      "String(e.message) : String(e); throw e; });";
  return out;
}

common::Result<Meta, MetaError> parse_meta(std::string_view json_text) {
  Meta meta;
  auto r = strict_json::Reader::document(json_text);
  auto status = r.read(meta);
  if (status) status = r.finish();
  if (!status) return std::unexpected(MetaError::invalid(status.error().message()));
  // Trimming serves the test only; the name is returned as written.
  if (common::utf8::trim_white_space(meta.name).empty())
    return std::unexpected(MetaError::invalid("`name` is empty"));
  return meta;
}

}  // namespace dorv::workflow::meta
