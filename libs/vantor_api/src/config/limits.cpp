#include <sstream>
#include "common/error.hpp"

#include "common/toml.hpp"
#include "vantor_api/config.hpp"

namespace vantor_api::config {
namespace {

constexpr size_t kMaxBytes = 1'048'576;
constexpr size_t kMaxWords = 16'384;
constexpr uint64_t kMaxValues = 16'384;
constexpr unsigned kMaxDepth = 32;

struct Converter {
  uint64_t budget;
  unsigned max_depth;
  std::optional<ConfigurationError::Case> failure;

  std::optional<ConfigValue> convert(const toml::node& node, unsigned depth) {
    if (depth > max_depth) {
      failure = ConfigurationError::Case::TooDeep;
      return std::nullopt;
    }
    if (budget == 0) {
      failure = ConfigurationError::Case::TooManyValues;
      return std::nullopt;
    }
    --budget;
    ConfigValue out;
    if (auto* t = node.as_table()) {
      ConfigValue::Table table;
      for (auto&& [k, v] : *t) {
        auto child = convert(v, depth + 1);
        if (!child) return std::nullopt;
        table.emplace_back(std::string(k.str()), std::move(*child));
      }
      out.value = std::move(table);
    } else if (auto* a = node.as_array()) {
      ConfigValue::Array arr;
      for (auto& v : *a) {
        auto child = convert(v, depth + 1);
        if (!child) return std::nullopt;
        arr.push_back(std::move(*child));
      }
      out.value = std::move(arr);
    } else if (auto* s = node.as_string()) {
      out.value = s->get();
    } else if (auto* i = node.as_integer()) {
      out.value = i->get();
    } else if (auto* f = node.as_floating_point()) {
      out.value = f->get();
    } else if (auto* b = node.as_boolean()) {
      out.value = b->get();
    } else {
      std::ostringstream os;
      if (auto* d = node.as_date())
        os << d->get();
      else if (auto* tm = node.as_time())
        os << tm->get();
      else if (auto* dt = node.as_date_time())
        os << dt->get();
      out.value = ConfigDatetime{os.str()};
    }
    return out;
  }
};

std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string ArgumentSourceError::message() const {
  switch (which) {
    case Case::TooLong:
      return "argument source exceeds 1048576 UTF-8 bytes";
    case Case::NulPresent:
      return "argument source contains a NUL character";
    case Case::QuoteLeftOpen:
      return "missing closing quote";
    case Case::TooManyWords:
      return "argument source exceeds 16384 decoded arguments";
  }
  return {};
}

std::string ConfigurationError::message() const {
  switch (which) {
    case Case::TooLong:
      return "configuration exceeds 1048576 UTF-8 source bytes";
    case Case::NotToml:
      return "invalid TOML document";
    case Case::TooManyValues:
      return "configuration exceeds 16384 decoded values";
    case Case::TooDeep:
      return "configuration exceeds value depth 32";
  }
  return {};
}

const ConfigValue* ConfigValue::get(std::string_view key) const {
  auto* t = std::get_if<Table>(&value);
  if (!t) return nullptr;
  for (auto& [k, v] : *t)
    if (k == key) return &v;
  return nullptr;
}

std::pair<std::vector<std::string>, bool> split_arguments(std::string_view text) {
  enum State {
    Between,
    BackslashBefore,
    InWord,
    BackslashInWord,
    Single,
    Double,
    BackslashDouble,
    Comment
  };
  std::vector<std::string> words;
  std::string cur;
  State st = Between;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  for (char c : text) {
    switch (st) {
      case Between:
        if (blank(c)) break;
        if (c == '"')
          cur.clear(), st = Double;
        else if (c == '\'')
          cur.clear(), st = Single;
        else if (c == '\\')
          st = BackslashBefore;
        else if (c == '#')
          st = Comment;
        else
          cur.assign(1, c), st = InWord;
        break;
      case BackslashBefore:
        if (c == '\n')
          st = Between;
        else
          cur.assign(1, c), st = InWord;
        break;
      case InWord:
        if (blank(c))
          words.push_back(std::move(cur)), cur.clear(), st = Between;
        else if (c == '"')
          st = Double;
        else if (c == '\'')
          st = Single;
        else if (c == '\\')
          st = BackslashInWord;
        else
          cur += c;
        break;
      case BackslashInWord:
        if (c != '\n') cur += c;
        st = InWord;
        break;
      case Single:
        if (c == '\'')
          st = InWord;
        else
          cur += c;
        break;
      case Double:
        if (c == '"')
          st = InWord;
        else if (c == '\\')
          st = BackslashDouble;
        else
          cur += c;
        break;
      case BackslashDouble:
        if (c == '"' || c == '$' || c == '`' || c == '\\')
          cur += c;
        else if (c != '\n')
          cur += '\\', cur += c;
        st = Double;
        break;
      case Comment:
        if (c == '\n') st = Between;
        break;
    }
  }
  switch (st) {
    case Between:
    case Comment:
      return {std::move(words), false};
    case InWord:
      words.push_back(std::move(cur));
      return {std::move(words), false};
    case BackslashBefore:
      words.emplace_back("\\");
      return {std::move(words), false};
    case BackslashInWord:
      cur += '\\';
      words.push_back(std::move(cur));
      return {std::move(words), false};
    default:
      return {std::move(words), true};
  }
}

common::Result<std::vector<std::string>, ArgumentSourceError> parse_argument_source(
    std::string_view text) {
  using C = ArgumentSourceError::Case;
  if (text.size() > kMaxBytes) return std::unexpected(ArgumentSourceError{C::TooLong});
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(ArgumentSourceError{C::NulPresent});
  auto [words, open] = split_arguments(text);
  if (open) return std::unexpected(ArgumentSourceError{C::QuoteLeftOpen});
  if (words.size() > kMaxWords) return std::unexpected(ArgumentSourceError{C::TooManyWords});
  return std::move(words);
}

std::string quote_argument(std::string_view word) {
  static constexpr std::string_view kSpecial = "\t\n \"#$%&'()*;<=>?[\\`|~";
  if (!word.empty() && word.find_first_of(kSpecial) == std::string_view::npos)
    return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

common::Result<ConfigValue, ConfigurationError> parse_configuration(std::string_view text) {
  using C = ConfigurationError::Case;
  if (text.size() > kMaxBytes) return std::unexpected(ConfigurationError{C::TooLong});
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(ConfigurationError{C::NotToml});
  Converter conv{kMaxValues, kMaxDepth, std::nullopt};
  auto v = conv.convert(*doc, 0);
  if (!v) return std::unexpected(ConfigurationError{*conv.failure});
  return std::move(*v);
}

}  // namespace vantor_api::config

namespace vantor_api::toml_reader {

std::optional<config::ConfigValue> parse_document(std::string_view text) {
  if (text.size() > 1'048'576) return std::nullopt;
  auto doc = config::parse_toml(text);
  if (!doc) return std::nullopt;
  // toml++ bounds nesting itself; no value budget applies here.
  config::Converter conv{UINT64_MAX, UINT32_MAX, std::nullopt};
  return conv.convert(*doc, 0);
}

}  // namespace vantor_api::toml_reader
