// One-pass reader over the text. Positions follow serde_json: the column counts the bytes consumed
// on the current line, and errors found by looking at the next byte count that byte too.
#include "strict_json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "strict_json/writer.hpp"

namespace strict_json {

namespace {

// Deeper budgets would let a hostile document exhaust the stack of the untyped reader.
constexpr std::size_t kDepthCap = 4096;

// The four white space bytes JSON allows. Form feed and vertical tab are not among them, so they
// end a scan and then fail as unexpected bytes.
inline bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

using common::ascii::hex_value;

// Returns names.size() when nothing matches, and callers test for that value. The search is linear
// and compares bytes, so case matters and the first of two equal names wins.
std::size_t find_name(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == s.size() && std::memcmp(names[i].data(), s.data(), s.size()) == 0) {
      return i;
    }
  }
  return names.size();
}

// The same search over a record's fields; the index found is the one handed to the field reader,
// and fields.size() means an unknown key.
std::size_t find_field(std::span<const Field> fields, std::string_view s) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& n = fields[i].name;
    if (n.size() == s.size() && std::memcmp(n.data(), s.data(), s.size()) == 0) return i;
  }
  return fields.size();
}

std::string elements(std::size_t n) {
  return n == 1 ? "1 element" : fmt::format("{} elements", n);
}

// Which fields of a record were met; records rarely have more than 128 fields.
class Seen {
 public:
  // Up to 128 fields fit in the two inline words, so usual records need no allocation. A larger
  // count fills big_, and a non-empty big_ is what test and set use to choose the storage.
  explicit Seen(std::size_t n) {
    if (n > 128) big_.assign(n, false);
  }
  bool test(std::size_t i) const {
    // Field 70, for example, is bit 6 of small_[1]. The index must be below the count given to the
    // constructor, as nothing checks it here.
    return big_.empty() ? (small_[i / 64] >> (i % 64)) & 1 : static_cast<bool>(big_[i]);
  }
  void set(std::size_t i) {
    if (big_.empty()) {
      small_[i / 64] |= std::uint64_t{1} << (i % 64);
    } else {
      big_[i] = true;
    }
  }

 private:
  std::uint64_t small_[2] = {0, 0};
  std::vector<bool> big_;
};

}  // namespace

// The result of parse_number; `type` says which one of u, i and f holds the value. i64 is used for
// negative integers alone, so a reader of signed values has to handle u64 too.
struct Reader::Number {
  enum Type { u64, i64, f64 } type = u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // The wording of the number in type and value errors. format_f64 keeps ".0" on integral floats,
  // so 1.0 is shown as "floating point `1.0`" and cannot be mistaken for an integer.
  std::string found() const {
    switch (type) {
      case u64:
        return fmt::format("integer `{}`", u);
      case i64:
        return fmt::format("integer `{}`", i);
      default:
        return fmt::format("floating point `{}`", format_f64(f));
    }
  }
};

// An empty list gives an empty text, so the callers here that may have no names word that case
// themselves.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

Reader::Reader(std::string_view text, Options options) : Reader(text, options, true) {}

Reader Reader::document(std::string_view text, Options options) {
  return Reader(text, options, false);
}

// The reader keeps pointers into `text` and does not own it, so the text must outlive the reader
// and any unescaped string view taken from it. A max_depth above the cap is lowered to the cap
// without an error.
Reader::Reader(std::string_view text, Options options, bool positioned)
    : base_(text.data()),
      cur_(text.data()),
      end_(text.data() + text.size()),
      depth_left_(std::min(options.max_depth, kDepthCap)),
      options_(options),
      positioned_(positioned) {}

// A reader over a slice of the same text. base_ stays at the start of the whole text, so errors in
// the slice still get their true line and column; the nesting budget left and the mode are copied
// as well.
Reader Reader::sub(const char* begin, const char* end) const {
  Reader r(*this);
  r.cur_ = begin;
  r.end_ = end;
  r.scratch_.clear();
  return r;
}

// ---- positions and errors

Error Reader::at(std::size_t index, ErrorKind kind, std::string text) const {
  // An empty text asks for the fixed wording of the kind.
  if (text.empty()) text = std::string(syntax_text(kind));
  if (!positioned_) return Error(kind, std::move(text));
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (const char* p = base_; p < base_ + index;) {
    const void* nl = std::memchr(p, '\n', base_ + index - p);
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = p - base_;
  }
  return Error(kind, std::move(text), line, index - line_start);
}

// For errors found after the offending byte was consumed; peek_err is for those found while only
// looking at it.
Error Reader::err(ErrorKind kind) const {
  return at(offset(), kind);
}

// An error without position that leaves a value of this container (raised by a document reader,
// such as a union's) is placed where the container's end was looked for, as serde_json does.
Error Reader::placed(Error e, char close) {
  // Document readers pass the error on unchanged, as do errors that already have a position, so
  // the innermost positioned container decides the place.
  if (!positioned_ || e.has_position()) return e;
  // The closing bracket is counted only if it comes next; otherwise the position stays where the
  // failed value ended.
  if (skip_ws() && *cur_ == close) ++cur_;
  return at(offset(), e.kind(), e.text());
}

// In "[1 2]" the 2 is looked at with three bytes consumed, so the error is at column 4. At the end
// of the text there is no byte to add.
Error Reader::peek_err(ErrorKind kind) const {
  return at(cur_ < end_ ? offset() + 1 : offset(), kind);
}

Error Reader::error(ErrorKind kind, std::string text) const {
  return at(offset(), kind, std::move(text));
}

// Placed at the bytes consumed so far, so it belongs after the closing brace: an empty object "{}"
// reports column 2.
Error Reader::missing_field(std::string_view name) const {
  return at(offset(), ErrorKind::missing_field, fmt::format("missing field `{}`", name));
}

// key_end_ belongs to the last key this reader met, and reading a nested object moves it. Raise
// this before reading the member's value. In {"a":1,"a":2} the second key ends at offset 10, which
// is the column reported.
Error Reader::duplicate_field(std::string_view name) const {
  return at(key_end_, ErrorKind::duplicate_field, fmt::format("duplicate field `{}`", name));
}

// Like a duplicate, this is placed after the key rather than at the value. `name` may be a view
// into the scratch buffer, so it is formatted before anything else is parsed.
Error Reader::unknown_field(std::string_view name, std::span<const Field> expected) const {
  if (expected.empty()) {
    return at(key_end_, ErrorKind::unknown_field,
              fmt::format("unknown field `{}`, there are no fields", name));
  }
  std::vector<std::string_view> names;
  names.reserve(expected.size());
  for (const auto& f : expected) names.push_back(f.name);
  return at(key_end_, ErrorKind::unknown_field,
            fmt::format("unknown field `{}`, expected {}", name, one_of(names)));
}

// Placed at the consumed offset, which is just behind the name's closing quote when the enum
// readers raise it.
Error Reader::unknown_variant(std::string_view name,
                              std::span<const std::string_view> expected) const {
  if (expected.empty()) {
    return at(offset(), ErrorKind::unknown_variant,
              fmt::format("unknown variant `{}`, there are no variants", name));
  }
  return at(offset(), ErrorKind::unknown_variant,
            fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)));
}

Error Reader::invalid_value_error(std::string_view found, std::string_view expected) const {
  return at(offset(), ErrorKind::invalid_value,
            fmt::format("invalid value: {}, expected {}", found, expected));
}

// Names what was found by reading it. Scalars are consumed, so the error is placed after them,
// while an array or object is left unopened and the error sits before its bracket. White space
// must already be skipped, as a blank here gives "expected value". A malformed scalar returns its
// own syntax error instead of a type error.
Error Reader::invalid_type_error(std::string_view expected) {
  std::string found;
  char c = cur_ < end_ ? *cur_ : '\0';
  switch (c) {
    case 'n':
      ++cur_;
      if (auto s = ident("ull"); !s) return s.error();
      found = "null";
      break;
    case 't':
      ++cur_;
      if (auto s = ident("rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++cur_;
      if (auto s = ident("alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '"': {
      ++cur_;
      std::string_view s;
      if (auto st = parse_string_view(s); !st) return st.error();
      found = "string " + common::debug_quoted(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return n.error();
        found = n->found();
        break;
      }
      // No value starts with this byte, or the text has ended, so there is no type to name.
      return peek_err(ErrorKind::expected_value);
  }
  return at(offset(), ErrorKind::invalid_type,
            fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---- lexical pieces

bool Reader::skip_ws() {
  while (cur_ < end_ && is_ws(*cur_)) ++cur_;
  // True means *cur_ may be read; callers rely on this before each look at the next byte.
  return cur_ < end_;
}

Status Reader::enter(const char* /*open*/) {
  // The budget is tested before the bracket is consumed, and peek_err counts the bracket. With a
  // budget of 127, the 128th nested level fails.
  if (depth_left_ == 0) return std::unexpected(peek_err(ErrorKind::recursion_limit_exceeded));
  // leave() gives this unit back when the container closes. Error paths skip that, because a
  // reader is not continued after a failure.
  --depth_left_;
  ++cur_;
  return {};
}

// The caller has consumed the first letter. A wrong byte is consumed before it is reported, so
// "nulx" fails at column 4.
Status Reader::ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (cur_ == end_) return std::unexpected(err(ErrorKind::eof_while_parsing_value));
    if (*cur_++ != *p) return std::unexpected(err(ErrorKind::expected_ident));
  }
  return {};
}

// The opening quote must already be consumed. A string without escapes is returned as a view into
// the text, with no copy. One with escapes is built in scratch_, and its view lasts only until
// another escaped string is parsed, so callers that need it longer must copy it.
Status Reader::parse_string_view(std::string_view& out) {
  const char* start = cur_;
  bool escaped = false;
  bool bad_utf8 = false;
  for (;;) {
    // Fast scan over plain ASCII.
    while (cur_ < end_) {
      unsigned char c = static_cast<unsigned char>(*cur_);
      // These bytes need a decision: the end of the string, an escape, a forbidden control
      // character or a multi-byte sequence.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++cur_;
    }
    if (cur_ == end_) return std::unexpected(err(ErrorKind::eof_while_parsing_string));
    unsigned char c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      if (escaped) {
        // Adds the plain run after the last escape; earlier runs were added as each escape was
        // met.
        scratch_.append(start, cur_);
        out = scratch_;
      } else {
        out = std::string_view(start, cur_ - start);
      }
      ++cur_;
      // Bad UTF-8 is reported only here, after the closing quote, so a control character, bad
      // escape or missing quote later in the same string takes precedence.
      if (bad_utf8) return std::unexpected(err(ErrorKind::invalid_unicode_code_point));
      return {};
    }
    if (c >= 0x80) {
      auto n = common::utf8::sequence_length(reinterpret_cast<const unsigned char*>(cur_),
                                             reinterpret_cast<const unsigned char*>(end_));
      // Length 0 means no valid sequence starts here. Stepping one byte lets the scan go on and
      // still find the closing quote.
      if (n == 0) {
        bad_utf8 = true;
        n = 1;
      }
      cur_ += n;
      continue;
    }
    if (c < 0x20) {
      // The control character is consumed first so that the column includes it.
      ++cur_;
      return std::unexpected(err(ErrorKind::control_character));
    }
    // Backslash.
    if (!escaped) {
      // The buffer is cleared at the first escape, not on entry, so parsing a plain string does
      // not disturb an earlier escaped view.
      scratch_.clear();
      escaped = true;
    }
    // Copies the run since the last escape, without the backslash. In a\nb this adds "a", the
    // switch adds the newline, and the closing quote adds "b".
    scratch_.append(start, cur_);
    ++cur_;
    if (cur_ == end_) return std::unexpected(err(ErrorKind::eof_while_parsing_string));
    char e = *cur_++;
    switch (e) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        // Reads four hex digits into v. The lambda serves both halves of a surrogate pair.
        auto hex4 = [&](std::uint32_t& v) -> Status {
          if (end_ - cur_ < 4) {
            // With fewer than four bytes left, the position moves to the end of the text, where
            // the input stopped.
            cur_ = end_;
            return std::unexpected(err(ErrorKind::eof_while_parsing_string));
          }
          v = 0;
          bool ok = true;
          for (int i = 0; i < 4; ++i) {
            int h = hex_value(cur_[i]);
            // A bad digit does not stop the loop: all four bytes are consumed first, so the error
            // is placed behind the whole group.
            if (h < 0) ok = false;
            v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
          }
          cur_ += 4;
          if (!ok) return std::unexpected(err(ErrorKind::invalid_escape));
          return {};
        };
        std::uint32_t cp = 0;
        if (auto s = hex4(cp); !s) return s;
        // A low surrogate may only follow a high one, so one standing first is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(err(ErrorKind::lone_leading_surrogate));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (cur_ == end_) return std::unexpected(err(ErrorKind::eof_while_parsing_string));
            if (*cur_ != want) {
              ++cur_;
              return std::unexpected(err(ErrorKind::unexpected_end_of_hex_escape));
            }
            ++cur_;
          }
          std::uint32_t lo = 0;
          if (auto s = hex4(lo); !s) return s;
          if (lo < 0xDC00 || lo > 0xDFFF) {
            return std::unexpected(err(ErrorKind::lone_leading_surrogate));
          }
          // Joins the halves into a code point above the basic plane: D83D and DE00 give 0x10000 +
          // (0x3D << 10) + 0x200, which is 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        common::utf8::append(scratch_, cp);
        break;
      }
      default:
        // The unknown letter after the backslash was already consumed, so the error is placed
        // behind it.
        return std::unexpected(err(ErrorKind::invalid_escape));
    }
    // The next plain run begins after the escape.
    start = cur_;
  }
}

Status Reader::parse_string(std::string& out) {
  std::string_view v;
  if (auto s = parse_string_view(v); !s) return s;
  // The copy is made only on success, so a failed read leaves the caller's string as it was.
  out.assign(v.data(), v.size());
  return {};
}

// Expects the cursor on '-' or a digit, which callers check first, since the first byte is read
// without a bounds test. It follows the JSON grammar by hand, collecting an integer as it goes,
// and turns to floating-point conversion only for a fraction, an exponent or too many digits. The
// byte after the number is left for the caller to judge.
Result<Reader::Number> Reader::parse_number() {
  const char* start = cur_;
  bool negative = false;
  if (*cur_ == '-') {
    negative = true;
    ++cur_;
  }
  if (cur_ == end_) return std::unexpected(err(ErrorKind::eof_while_parsing_value));
  char c = *cur_++;
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" pass.
    if (cur_ < end_ && is_digit(*cur_)) return std::unexpected(peek_err(ErrorKind::invalid_number));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (cur_ < end_ && is_digit(*cur_)) {
      auto d = static_cast<std::uint64_t>(*cur_ - '0');
      // Tests for overflow before multiplying. The largest value, 18446744073709551615, still
      // passes: before its last digit sig is 1844674407370955161, and (max - 5) / 10 is the same
      // number. With a final 6 the limit drops by one and the number becomes a float.
      if (sig > (UINT64_MAX - d) / 10) {
        // Beyond 64 bits: the number is read as a float.
        is_float = true;
        while (cur_ < end_ && is_digit(*cur_)) ++cur_;
        break;
      }
      sig = sig * 10 + d;
      ++cur_;
    }
  } else {
    // Reached when '-' is followed by something other than a digit, since callers admit only a
    // digit or '-' at the start.
    return std::unexpected(err(ErrorKind::invalid_number));
  }
  if (cur_ < end_ && *cur_ == '.') {
    is_float = true;
    ++cur_;
    if (cur_ == end_) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
    // A fraction needs at least one digit, so "1." and "1.e5" are refused.
    if (!is_digit(*cur_)) return std::unexpected(peek_err(ErrorKind::invalid_number));
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    is_float = true;
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return std::unexpected(err(ErrorKind::eof_while_parsing_value));
    // The byte is consumed before the test, so a bad exponent is placed behind it, while a bad
    // fraction above is placed by looking ahead. Both give the same column.
    if (!is_digit(*cur_++)) return std::unexpected(err(ErrorKind::invalid_number));
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  Number n;
  if (!is_float) {
    if (!negative) {
      n.type = Number::u64;
      // Every non-negative integer is u64, even one that would fit a signed type.
      n.u = sig;
    } else if (sig == 0) {
      n.type = Number::f64;  // "-0" is the float -0.0, as serde reads it
      n.f = -0.0;
    } else if (sig <= (std::uint64_t{1} << 63)) {
      n.type = Number::i64;
      // Unsigned wraparound gives the two's complement pattern without overflowing a signed type.
      // It also covers 2^63, which has no positive int64 form and becomes the smallest int64.
      n.i = static_cast<std::int64_t>(0 - sig);
    } else {
      // An integer below the int64 range is kept as a float, just as one above the uint64 range
      // is, so integer readers refuse both by type.
      n.type = Number::f64;
      n.f = -static_cast<double>(sig);
    }
    return n;
  }
  n.type = Number::f64;
  // Converts the whole number from its text, sign included, so digits beyond 64 bits still count
  // towards the rounding.
  auto [p, ec] = std::from_chars(start, cur_, n.f);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(n.f))) {
    // Overflow is an error; underflow reads as zero.
    std::string copy(start, cur_);
    // from_chars reports overflow and underflow with the same code, so strtod, which needs a
    // terminated copy, tells them apart. 1e400 gives infinity and is refused; 1e-400 gives zero
    // and is accepted.
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::unexpected(err(ErrorKind::number_out_of_range));
    // An underflow to zero keeps its sign, and a tiny value that strtod can still represent is
    // kept by the next line.
    n.f = negative ? -0.0 : 0.0;
    if (v != 0) n.f = v;
  } else if (ec != std::errc() || p != cur_) {
    return std::unexpected(err(ErrorKind::invalid_number));
  }
  return n;
}

Status Reader::expect_colon() {
  // The end of the text is reported as an unfinished object, since a key without its value has
  // just been read.
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_object));
  if (*cur_ != ':') return std::unexpected(peek_err(ErrorKind::expected_colon));
  ++cur_;
  return {};
}

// Steps to the next member. True leaves the cursor before the colon, so the caller must call
// expect_colon; false means the closing brace was consumed. `first` is the caller's state: it
// starts true for each object and lets the first key come without a comma. The key may be a view
// into scratch_.
Result<bool> Reader::next_key(bool& first, std::string_view& key) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_object));
  char c = *cur_;
  if (c == '}') {
    ++cur_;
    return false;
  }
  if (c == ',' && !first) {
    ++cur_;
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  } else if (first) {
    first = false;
  } else {
    // Something other than a comma follows a finished member.
    return std::unexpected(peek_err(ErrorKind::expected_object_comma_or_end));
  }
  // The byte is read again because the cursor may have moved past a comma.
  c = *cur_;
  if (c == '"') {
    // The raw key with its quotes and escapes is remembered, so read_tagged_with can copy the
    // member's text unchanged.
    key_begin_ = cur_;
    ++cur_;
    if (auto s = parse_string_view(key); !s) return std::unexpected(std::move(s.error()));
    key_stop_ = cur_;
    // Duplicate and unknown key errors are placed after this white space, so it has to be skipped
    // before key_end_ is taken.
    skip_ws();
    key_end_ = offset();
    return true;
  }
  // A brace here can only follow a comma, because an empty object was handled at the top.
  if (c == '}') return std::unexpected(peek_err(ErrorKind::trailing_comma));
  return std::unexpected(peek_err(ErrorKind::key_must_be_a_string));
}

// The array counterpart of next_key: true leaves the cursor on the element's first byte, false
// means the closing bracket was consumed.
Result<bool> Reader::next_element(bool& first) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_list));
  char c = *cur_;
  if (c == ']') {
    ++cur_;
    return false;
  }
  if (c == ',' && !first) {
    ++cur_;
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_err(ErrorKind::expected_list_comma_or_end));
  }
  // As with objects, a closing bracket here must follow a comma: "[1,]" fails at column 4.
  if (*cur_ == ']') return std::unexpected(peek_err(ErrorKind::trailing_comma));
  return true;
}

// After the last element a positional reader wanted: the array must end here.
Status Reader::end_array() {
  if (!positioned_) {
    // Document mode counts what is left, as a reader over a parsed sequence does.
    return {};
  }
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_list));
  if (*cur_ == ']') {
    ++cur_;
    return {};
  }
  if (*cur_ == ',') {
    ++cur_;
    // Looks behind the comma to tell "[1,2,]", a trailing comma, from "[1,2,3]", which for two
    // wanted elements is "trailing characters" at column 6.
    skip_ws();
    if (cur_ < end_ && *cur_ == ']') return std::unexpected(peek_err(ErrorKind::trailing_comma));
  }
  return std::unexpected(peek_err(ErrorKind::trailing_characters));
}

Status Reader::end_object() {
  // Closes the one-member object of an enumeration. The errors use err, so the byte that is not a
  // brace is left out of the column.
  if (!skip_ws()) return std::unexpected(err(ErrorKind::eof_while_parsing_object));
  if (*cur_ != '}') return std::unexpected(err(ErrorKind::expected_value));
  ++cur_;
  return {};
}

// ---- scalars

Status Reader::read(bool& out, std::string_view expected) {
  // `out` is written only once the whole word has matched, so a failure leaves it alone.
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ == 't') {
    ++cur_;
    if (auto s = ident("rue"); !s) return s;
    out = true;
    return {};
  }
  if (*cur_ == 'f') {
    ++cur_;
    if (auto s = ident("alse"); !s) return s;
    out = false;
    return {};
  }
  return std::unexpected(invalid_type_error(expected));
}

Status Reader::read(std::string& out, std::string_view expected) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ == '"') {
    ++cur_;
    return parse_string(out);
  }
  return std::unexpected(invalid_type_error(expected));
}

Status Reader::read(double& out, std::string_view expected) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ == '-' || is_digit(*cur_)) {
    auto n = parse_number();
    if (!n) return std::unexpected(std::move(n.error()));
    // Integers are accepted as floats, so 5 reads as 5.0; those too large for a double's 53-bit
    // mantissa are rounded.
    switch (n->type) {
      case Number::u64:
        out = static_cast<double>(n->u);
        break;
      case Number::i64:
        out = static_cast<double>(n->i);
        break;
      default:
        out = n->f;
    }
    return {};
  }
  return std::unexpected(invalid_type_error(expected));
}

Status Reader::read(float& out, std::string_view expected) {
  double d = 0;
  if (auto s = read(d, expected); !s) return s;
  out = static_cast<float>(d);
  return {};
}

// Three failures are kept apart. For a u8, 300 and -1 are an invalid value because they are
// integers out of range, while 1.0 is an invalid type. An integer beyond 64 bits arrives as a
// float and is an invalid type too.
Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ != '-' && !is_digit(*cur_)) return std::unexpected(invalid_type_error(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->type) {
    case Number::u64:
      if (n->u > max) return std::unexpected(invalid_value_error(n->found(), expected));
      // Written only after the range check, so the caller's narrowing cast cannot lose bits.
      out = n->u;
      return {};
    case Number::i64:
      return std::unexpected(invalid_value_error(n->found(), expected));
    default:
      return std::unexpected(
          at(offset(), ErrorKind::invalid_type,
             fmt::format("invalid type: {}, expected {}", n->found(), expected)));
  }
}

Status Reader::read_u128(unsigned __int128& out, std::string_view expected) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ != '-' && !is_digit(*cur_)) return std::unexpected(invalid_type_error(expected));
  // parse_number keeps no digits, so the start is remembered for a second pass over the text.
  const char* start = cur_;
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->type == Number::u64) {
    // The usual case: the value fits 64 bits and needs no second pass.
    out = n->u;
    return {};
  }
  if (n->type == Number::i64) return std::unexpected(invalid_value_error(n->found(), expected));
  // Beyond 64 bits the number arrives as a float: take its digits when it has nothing else.
  unsigned __int128 v = 0;
  // All 128 bits set, the largest value.
  const auto max = ~static_cast<unsigned __int128>(0);
  for (const char* p = start; p < cur_; ++p) {
    // A sign, point or exponent marks a number that is not plain digits, so 1e20 is refused
    // although its value would fit.
    if (!is_digit(*p))
      return std::unexpected(
          at(offset(), ErrorKind::invalid_type,
             fmt::format("invalid type: {}, expected {}", n->found(), expected)));
    const auto d = static_cast<unsigned>(*p - '0');
    // The overflow test of parse_number at 128 bits, again made before the multiplication.
    if (v > (max - d) / 10)
      return std::unexpected(invalid_value_error(n->found(), expected));
    v = v * 10 + d;
  }
  out = v;
  return {};
}

// A non-negative number is compared with max alone and a negative one with min alone, so the range
// must include zero. For an i8, 128 fails against 127, -128 passes and -129 fails.
Status Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                           std::string_view expected) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ != '-' && !is_digit(*cur_)) return std::unexpected(invalid_type_error(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->type) {
    case Number::u64:
      // The cast is valid because max is not negative; comparing as unsigned lets values above the
      // int64 range fail here instead of wrapping.
      if (n->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(invalid_value_error(n->found(), expected));
      }
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::i64:
      if (n->i < min) return std::unexpected(invalid_value_error(n->found(), expected));
      out = n->i;
      return {};
    default:
      return std::unexpected(
          at(offset(), ErrorKind::invalid_type,
             fmt::format("invalid type: {}, expected {}", n->found(), expected)));
  }
}

Status Reader::read_null(std::string_view expected) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ == 'n') {
    ++cur_;
    return ident("ull");
  }
  // The found value is consumed if it is a scalar, so the error names it and is placed after it.
  return std::unexpected(invalid_type_error(expected));
}

// White space is skipped even when the answer is false. At the end of the text the answer is also
// false, which leaves the EOF error to the read that follows. Once an 'n' is seen the word must be
// null, so "nope" is an error rather than false.
Result<bool> Reader::take_null() {
  if (skip_ws() && *cur_ == 'n') {
    ++cur_;
    if (auto s = ident("ull"); !s) return std::unexpected(std::move(s.error()));
    return true;
  }
  return false;
}

// Judges by the first byte only, so a malformed value such as "tru" is still called boolean and
// fails when it is read. White space is consumed, which leaves the cursor on the value.
Kind Reader::peek() {
  if (!skip_ws()) return Kind::end;
  switch (*cur_) {
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      return (*cur_ == '-' || is_digit(*cur_)) ? Kind::number : Kind::invalid;
  }
}

Status Reader::finish() {
  // Call this once the top value is read; it is the only check that nothing else follows it.
  if (skip_ws()) return std::unexpected(peek_err(ErrorKind::trailing_characters));
  return {};
}

// Iterative, so a deeply nested unknown member cannot exhaust the stack; skipped values do not
// count against the nesting budget.
Status Reader::skip() {
  // Holds '[' or '{' for each open container whose current value is being read. The container
  // being examined is in `frame`, outside the stack.
  std::vector<char> stack;
  for (;;) {
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
    char c = *cur_;
    // Stays 0 for a scalar; otherwise it names the container just opened.
    char frame = 0;
    switch (c) {
      case 'n':
        ++cur_;
        if (auto s = ident("ull"); !s) return s;
        break;
      case 't':
        ++cur_;
        if (auto s = ident("rue"); !s) return s;
        break;
      case 'f':
        ++cur_;
        if (auto s = ident("alse"); !s) return s;
        break;
      case '"': {
        ++cur_;
        std::string_view v;
        // The string is checked in full, escapes and UTF-8 included. This may overwrite scratch_,
        // so an escaped key obtained earlier is no longer valid after a skip.
        if (auto s = parse_string_view(v); !s) return s;
        break;
      }
      case '[':
      case '{':
        ++cur_;
        frame = c;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (auto n = parse_number(); !n) return std::unexpected(std::move(n.error()));
          break;
        }
        return std::unexpected(peek_err(ErrorKind::expected_value));
    }
    bool accept_comma = false;
    if (frame == 0) {
      // A scalar with no container around it is the whole value.
      if (stack.empty()) return {};
      frame = stack.back();
      stack.pop_back();
      // True when a value has just ended in this container, so a comma or the end must follow.
      // After an opening bracket it is false, and an element or the end is expected.
      accept_comma = true;
    }
    // Closes as many containers as end here. For "[[1]]" the first ']' ends the inner array and
    // brings back the outer frame, and the second empties the stack and returns.
    for (;;) {
      if (!skip_ws()) {
        return std::unexpected(peek_err(frame == '[' ? ErrorKind::eof_while_parsing_list
                                                     : ErrorKind::eof_while_parsing_object));
      }
      char p = *cur_;
      if (p == ',' && accept_comma) {
        ++cur_;
        // After a comma a value or key must follow. A bracket there fails as "expected value" and
        // a brace as "key must be a string", not as the trailing comma next_key and next_element
        // report.
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        ++cur_;
        if (stack.empty()) return {};
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return std::unexpected(peek_err(frame == '[' ? ErrorKind::expected_list_comma_or_end
                                                     : ErrorKind::expected_object_comma_or_end));
      }
      // The first element or key of a container just opened.
      break;
    }
    if (frame == '{') {
      if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_object));
      if (*cur_ != '"') return std::unexpected(peek_err(ErrorKind::key_must_be_a_string));
      ++cur_;
      std::string_view k;
      if (auto s = parse_string_view(k); !s) return s;
      // In an object the key and colon are consumed here, so the top of the loop finds a value in
      // both kinds of container.
      if (auto s = expect_colon(); !s) return s;
    }
    // The container waits on the stack while its next value is read.
    stack.push_back(frame);
  }
}

// ---- structures

Status Reader::read_record(const Record& record, FunctionRef<Status(Reader&, std::size_t)> field) {
  // Both forms end in the same field callback, which must consume exactly one value. If it reads
  // less, the next step finds the rest where a comma or the end should be.
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  const auto fields = record.fields;
  if (*cur_ == '{') {
    if (auto s = enter(cur_); !s) return s;
    Seen seen(fields.size());
    bool first = true;
    std::string_view key;
    for (;;) {
      auto more = next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Returns a position, so the key view is no longer needed once a known field is found and
      // may be overwritten by the value.
      std::size_t i = find_field(fields, key);
      if (i == fields.size()) {
        // Raised before the value is touched, while key and key_end_ still describe this member.
        if (record.deny_unknown_fields) return std::unexpected(unknown_field(key, fields));
        if (auto s = expect_colon(); !s) return s;
        if (auto s = skip(); !s) return s;
        continue;
      }
      // A repeat is refused before its value is read, so the field keeps what the first one gave
      // it.
      if (seen.test(i)) return std::unexpected(duplicate_field(fields[i].name));
      seen.set(i);
      if (auto s = expect_colon(); !s) return s;
      // A nested document reader's error has no position; placed() gives it one in this object.
      if (auto s = field(*this, i); !s) return std::unexpected(placed(std::move(s.error()), '}'));
    }
    leave();
    // This runs after the brace is consumed, so the error is placed there. Absent optional and
    // defaulted fields pass and keep what the caller put in them.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen.test(i) && fields[i].presence == Presence::required) {
        return std::unexpected(missing_field(fields[i].name));
      }
    }
    return {};
  }
  if (*cur_ == '[' && record.allow_array) {
    if (auto s = enter(cur_); !s) return s;
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        leave();
        // The array ended before field i, so the rest must all be defaulted. The length reported
        // is the index of the first one that is not: with a required, b defaulted and c required,
        // "[1]" skips b and reports "invalid length 2".
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].presence != Presence::defaulted) {
            return std::unexpected(at(offset(), ErrorKind::invalid_length,
                                      fmt::format("invalid length {}, expected {} with {}", j,
                                                  record.expected, elements(fields.size()))));
          }
        }
        return {};
      }
      if (auto s = field(*this, i); !s) return std::unexpected(placed(std::move(s.error()), ']'));
    }
    if (positioned_) {
      // In text mode one surplus element already fails, without being read.
      if (auto s = end_array(); !s) return s;
      leave();
      return {};
    }
    // Document mode: surplus elements are counted, as a reader over a parsed sequence does.
    std::size_t total = fields.size();
    for (;;) {
      // `first` carries over from the loop above, so with an empty field list the first surplus
      // element still needs no comma.
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Surplus elements are only counted, but each is still checked for syntax.
      if (auto s = skip(); !s) return s;
      ++total;
    }
    leave();
    if (total != fields.size()) {
      return std::unexpected(
          at(offset(), ErrorKind::invalid_length,
             record.surplus_expected.empty()
                 ? fmt::format("invalid length {}, expected {} in sequence", total,
                               elements(fields.size()))
                 : fmt::format("invalid length {}, expected {}", total, record.surplus_expected)));
    }
    return {};
  }
  // Also reached for an array when the record does not allow the positional form.
  return std::unexpected(invalid_type_error(record.expected));
}

Status Reader::read_object(FunctionRef<Status(Reader&, std::string_view key)> member,
                           std::string_view expected) {
  // Walks the members without looking for repeats: a key given twice reaches `member` twice, and
  // the callback decides which value wins.
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ != '{') return std::unexpected(invalid_type_error(expected));
  if (auto s = enter(cur_); !s) return s;
  bool first = true;
  std::string_view key;
  std::string owned;
  for (;;) {
    auto more = next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Only an escaped key shares the scratch buffer's address. A plain key points into the text
    // and needs no copy.
    if (key.data() == scratch_.data()) {
      // An escaped key lives in the scratch buffer, which reading the value reuses.
      owned.assign(key);
      key = owned;
    }
    if (auto s = expect_colon(); !s) return s;
    // The callback must consume the value, by reading or skipping it. The key view it gets is
    // reused for the next member, so it has to copy a key it wants to keep.
    if (auto s = member(*this, key); !s) return std::unexpected(placed(std::move(s.error()), '}'));
  }
  leave();
  return {};
}

Status Reader::read_array(FunctionRef<Status(Reader&)> element, std::string_view expected) {
  // Length is not limited here; `element` is called with the cursor on each element and must
  // consume it.
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ != '[') return std::unexpected(invalid_type_error(expected));
  if (auto s = enter(cur_); !s) return s;
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = element(*this); !s) return std::unexpected(placed(std::move(s.error()), ']'));
  }
  leave();
  return {};
}

Status Reader::read_tuple(std::size_t size, std::string_view expected,
                          FunctionRef<Status(Reader&)> element) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ != '[') return std::unexpected(invalid_type_error(expected));
  if (auto s = enter(cur_); !s) return s;
  bool first = true;
  for (std::size_t i = 0; i < size; ++i) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    // Too few elements: "[1]" read as a pair gives "invalid length 1, expected a tuple of size 2".
    if (!*more) {
      leave();
      return std::unexpected(at(offset(), ErrorKind::invalid_length,
                                fmt::format("invalid length {}, expected {}", i, expected)));
    }
    if (auto s = element(*this); !s) return std::unexpected(placed(std::move(s.error()), ']'));
  }
  if (positioned_) {
    if (auto s = end_array(); !s) return s;
    leave();
    return {};
  }
  // A document reader counts the surplus, so three elements read as a pair give "invalid length 3,
  // expected 2 elements in sequence". In text mode end_array has already refused them.
  std::size_t total = size;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = skip(); !s) return s;
    ++total;
  }
  leave();
  if (total != size) {
    return std::unexpected(
        at(offset(), ErrorKind::invalid_length,
           fmt::format("invalid length {}, expected {} in sequence", total, elements(size))));
  }
  return {};
}

// ---- enumerations and unions

Result<std::size_t> Reader::read_variant(std::span<const std::string_view> names) {
  // The string form returns at once. The object form then checks one key, an empty content and the
  // closing brace in turn, and the two modes word some failures differently.
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ == '"') {
    ++cur_;
    std::string_view s;
    if (auto st = parse_string_view(s); !st) return std::unexpected(std::move(st.error()));
    std::size_t i = find_name(names, s);
    if (i == names.size()) return std::unexpected(unknown_variant(s, names));
    return i;
  }
  if (*cur_ != '{') {
    if (!positioned_) return std::unexpected(invalid_type_error("string or map"));
    // In text mode any other value is "expected value", without naming what was found.
    return std::unexpected(peek_err(ErrorKind::expected_value));
  }
  if (auto s = enter(cur_); !s) return std::unexpected(std::move(s.error()));
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ != '"') {
    // A parsed document knows that the object is empty and says so; in text mode the brace falls
    // through to invalid_type_error and becomes "expected value".
    if (!positioned_ && *cur_ == '}') {
      ++cur_;
      return std::unexpected(invalid_value_error("map", "map with a single key"));
    }
    return std::unexpected(invalid_type_error("variant identifier"));
  }
  ++cur_;
  std::string_view s;
  if (auto st = parse_string_view(s); !st) return std::unexpected(std::move(st.error()));
  std::size_t i = find_name(names, s);
  if (i == names.size()) return std::unexpected(unknown_variant(s, names));
  if (auto st = expect_colon(); !st) return std::unexpected(std::move(st.error()));
  // The variant carries no content: null (or, in a parsed document, an empty object).
  if (!positioned_ && skip_ws() && *cur_ == '{') {
    // The cursor is restored if the object has members, so that the error finds its brace and
    // names it "map".
    const char* save = cur_;
    ++cur_;
    if (!(skip_ws() && *cur_ == '}')) {
      cur_ = save;
      return std::unexpected(invalid_type_error("unit"));
    }
    ++cur_;
  } else if (auto st = read_null("unit"); !st) {
    return std::unexpected(std::move(st.error()));
  }
  // A second member is reported as too many keys in document mode; in text mode end_object refuses
  // the comma instead.
  if (!positioned_ && skip_ws() && *cur_ == ',') {
    return std::unexpected(invalid_value_error("map", "map with a single key"));
  }
  if (auto st = end_object(); !st) return std::unexpected(std::move(st.error()));
  leave();
  return i;
}

// Follows read_variant up to the colon, then leaves the content to the callback instead of
// demanding null.
Status Reader::read_enum(std::span<const std::string_view> names, std::string_view expected,
                         FunctionRef<Status(Reader* content, std::size_t index)> variant) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ == '"') {
    ++cur_;
    std::string_view s;
    if (auto st = parse_string_view(s); !st) return st;
    std::size_t i = find_name(names, s);
    if (i == names.size()) return std::unexpected(unknown_variant(s, names));
    // The null reader tells the callback there is no content; the cursor is already behind the
    // name.
    return variant(nullptr, i);
  }
  if (*cur_ != '{') {
    if (!positioned_) return std::unexpected(invalid_type_error(expected));
    return std::unexpected(peek_err(ErrorKind::expected_value));
  }
  if (auto s = enter(cur_); !s) return s;
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ != '"') {
    if (!positioned_ && *cur_ == '}') {
      ++cur_;
      return std::unexpected(invalid_value_error("map", "map with a single key"));
    }
    return std::unexpected(invalid_type_error("variant identifier"));
  }
  ++cur_;
  std::string_view s;
  if (auto st = parse_string_view(s); !st) return st;
  std::size_t i = find_name(names, s);
  if (i == names.size()) return std::unexpected(unknown_variant(s, names));
  if (auto st = expect_colon(); !st) return st;
  // The callback gets this same reader and must consume the whole content, because the closing
  // brace is expected next. Its error is passed on as it is, so one without a position waits for
  // an enclosing container to place it.
  if (auto st = variant(this, i); !st) return st;
  if (!positioned_ && skip_ws() && *cur_ == ',') {
    return std::unexpected(invalid_value_error("map", "map with a single key"));
  }
  if (auto st = end_object(); !st) return st;
  leave();
  return {};
}

Status Reader::read_tagged(std::string_view tag_key, std::span<const std::string_view> names,
                           std::string_view expected,
                           FunctionRef<Status(Reader& members, std::size_t index)> variant) {
  // Adapts a list of names to the general tag callback. read_tagged_with makes sure a byte is
  // present before calling it, so the first byte is read without a test.
  auto tag = [&](Reader& r) -> Result<std::size_t> {
    if (*r.cur_ != '"') return std::unexpected(r.invalid_type_error("variant identifier"));
    ++r.cur_;
    std::string_view s;
    if (auto st = r.parse_string_view(s); !st) return std::unexpected(std::move(st.error()));
    std::size_t i = find_name(names, s);
    if (i == names.size()) return std::unexpected(r.unknown_variant(s, names));
    return i;
  };
  return read_tagged_with(tag_key, expected, tag, variant);
}

Status Reader::read_tagged_with(std::string_view tag_key, std::string_view expected,
                                FunctionRef<Result<std::size_t>(Reader& tag)> tag,
                                FunctionRef<Status(Reader& members, std::size_t index)> variant) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  // Skips white space for the callback and reports a missing value, so the callback starts on the
  // tag's first byte.
  auto read_tag = [&]() -> Result<std::size_t> {
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
    return tag(*this);
  };
  // Collects the raw text of everything but the tag. For {"op":"x","a":1,"b":2} with the tag key
  // "op" it ends as {"a":1,"b":2}, wherever the tag stood.
  std::string kept;
  // Marks that no tag was met yet. names.size() cannot serve here, because the callback is free to
  // choose its own indices.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t index = kNone;
  Options inner = options_;
  if (*cur_ == '{') {
    if (auto s = enter(cur_); !s) return s;
    // The variant opens the rebuilt container again, so the unit spent on it here is added back.
    // With 127 left before this object, 126 remain now and the inner reader starts at 127.
    inner.max_depth = depth_left_ + 1;
    kept += '{';
    bool first = true;
    bool any = false;
    std::string_view key;
    for (;;) {
      auto more = next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Compares the decoded key, so a tag key written with escapes matches too.
      if (key == tag_key) {
        if (index != kNone) return std::unexpected(duplicate_field(tag_key));
        if (auto s = expect_colon(); !s) return s;
        auto i = read_tag();
        if (!i) return std::unexpected(std::move(i.error()));
        index = *i;
        continue;
      }
      const char* kb = key_begin_;
      const char* ke = key_stop_;
      if (auto s = expect_colon(); !s) return s;
      // Skipped first so that the copied text starts at the value itself.
      skip_ws();
      const char* vb = cur_;
      // The values are checked now by a positioned reader, so their syntax errors have exact
      // places even though the variant reads them later from the copy.
      if (auto s = skip(); !s) return s;
      if (any) kept += ',';
      any = true;
      // Copied with its quotes and escapes, and nothing is dropped, so the variant's record reader
      // can still detect repeated members.
      kept.append(kb, ke);
      kept += ':';
      kept.append(vb, cur_);
    }
    leave();
    kept += '}';
  } else if (*cur_ == '[') {
    if (auto s = enter(cur_); !s) return s;
    inner.max_depth = depth_left_ + 1;
    kept += '[';
    bool first = true;
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    // An empty array has no tag and ends in the missing field error below.
    if (*more) {
      // In the array form the tag must come first; the other elements move up by one, so the
      // variant's first field is the element after the tag.
      auto i = read_tag();
      if (!i) return std::unexpected(std::move(i.error()));
      index = *i;
      bool any = false;
      for (;;) {
        auto next = next_element(first);
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        const char* vb = cur_;
        if (auto s = skip(); !s) return s;
        if (any) kept += ',';
        any = true;
        kept.append(vb, cur_);
      }
    }
    leave();
    kept += ']';
  } else {
    return std::unexpected(invalid_type_error(expected));
  }
  // Raised after the closing bracket, so it is placed there.
  if (index == kNone) return std::unexpected(missing_field(tag_key));
  // This reader points into `kept`, which is destroyed on return. The variant must copy any key it
  // keeps, and its errors carry no position.
  Reader members = Reader::document(kept, inner);
  return variant(members, index);
}

Status Reader::read_adjacent(std::string_view tag_key, std::string_view content_key,
                             std::span<const std::string_view> names, std::string_view expected,
                             FunctionRef<Status(Reader* content, std::size_t index)> variant) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  if (*cur_ != '{') return std::unexpected(invalid_type_error(expected));
  if (auto s = enter(cur_); !s) return s;
  // names.size() means the tag is still unknown, because read_variant returns only smaller
  // indices.
  std::size_t index = names.size();
  bool content_seen = false;
  const char* held_begin = nullptr;
  const char* held_end = nullptr;
  bool first = true;
  std::string_view key;
  for (;;) {
    auto more = next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (key == tag_key) {
      if (index != names.size()) return std::unexpected(duplicate_field(tag_key));
      if (auto s = expect_colon(); !s) return s;
      auto i = read_variant(names);
      if (!i) return std::unexpected(std::move(i.error()));
      index = *i;
      // The content came first, so the variant reads it now from the saved range, while this
      // reader stays behind the tag. sub() keeps the true positions for its errors.
      if (held_begin != nullptr) {
        Reader held = sub(held_begin, held_end);
        if (auto s = variant(&held, index); !s) return s;
      }
      continue;
    }
    if (key == content_key) {
      if (content_seen) return std::unexpected(duplicate_field(content_key));
      content_seen = true;
      if (auto s = expect_colon(); !s) return s;
      if (index != names.size()) {
        // With the tag known, the content is read in place and must be consumed by the callback.
        if (auto s = variant(this, index); !s) return s;
      } else {
        // Content before the tag: kept unread until the tag names the variant.
        skip_ws();
        held_begin = cur_;
        // Checks the content and finds its end; held_begin is also what later shows that content
        // is waiting.
        if (auto s = skip(); !s) return s;
        held_end = cur_;
      }
      continue;
    }
    if (auto s = expect_colon(); !s) return s;
    // Other members are checked and dropped, and may repeat.
    if (auto s = skip(); !s) return s;
  }
  leave();
  if (index == names.size()) return std::unexpected(missing_field(tag_key));
  // Each of the three ways to the callback excludes the others, so a successful read calls it
  // exactly once: at the content, at a tag that follows the content, or here.
  if (!content_seen) return variant(nullptr, index);
  return {};
}

Status Reader::read_untagged(std::string_view name, std::size_t forms,
                             FunctionRef<Status(Reader& value, std::size_t form)> form) {
  if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
  const char* begin = cur_;
  // The value is checked whole first, so malformed JSON fails here with its own position and no
  // form is tried.
  if (auto s = skip(); !s) return s;
  Options inner = options_;
  // The value's own brackets have not been entered by this reader, so unlike in read_tagged_with
  // no unit is added back.
  inner.max_depth = depth_left_;
  for (std::size_t i = 0; i < forms; ++i) {
    // Each form starts again at the value's first byte with a fresh reader. Anything a failed form
    // already stored in its output stays there, so a form should clear or fill local values before
    // it commits.
    Reader value = Reader::document(std::string_view(begin, cur_ - begin), inner);
    // The first form that succeeds wins, so a form that accepts more must come after a narrower
    // one.
    if (auto s = form(value, i); s) return s;
  }
  // Built without a position; the placed() call of a positioned container around it supplies one.
  return std::unexpected(Error(
      ErrorKind::custom, fmt::format("data did not match any variant of untagged enum {}", name)));
}

// ---- untyped values

// Iterative, so that nesting depth costs heap, not stack.
Status Reader::read(nlohmann::ordered_json& out) {
  using Json = nlohmann::ordered_json;
  using Members = Json::object_t::Container;
  // One open container. `node` points into the tree being built and stays valid while its children
  // are read, because the container holding it gets no new elements until this one is closed.
  struct Frame {
    Json* node;
    bool object;
    bool first = true;
    // Large objects get an index so repeated-key lookups stay linear overall.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };
  std::vector<Frame> stack;
  // Always the slot the next value goes into. The tree is built directly in `out`, so a failed
  // read can leave it partly filled.
  Json* target = &out;
  std::string_view key;
  for (;;) {
    // One value into *target.
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::eof_while_parsing_value));
    switch (*cur_) {
      case 'n':
        ++cur_;
        if (auto s = ident("ull"); !s) return s;
        *target = nullptr;
        break;
      case 't':
        ++cur_;
        if (auto s = ident("rue"); !s) return s;
        *target = true;
        break;
      case 'f':
        ++cur_;
        if (auto s = ident("alse"); !s) return s;
        *target = false;
        break;
      case '"': {
        ++cur_;
        std::string_view v;
        if (auto s = parse_string_view(v); !s) return s;
        *target = std::string(v);
        break;
      }
      case '[':
        if (auto s = enter(cur_); !s) return s;
        *target = Json::array();
        // The container is stored first and pushed second, so the frame points at the empty array
        // now in the tree.
        stack.push_back({target, false});
        break;
      case '{':
        if (auto s = enter(cur_); !s) return s;
        *target = Json::object();
        stack.push_back({target, true});
        break;
      default: {
        if (*cur_ != '-' && !is_digit(*cur_)) {
          return std::unexpected(peek_err(ErrorKind::expected_value));
        }
        auto n = parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->type) {
          case Number::u64:
            *target = n->u;
            // The integer kind is kept: non-negative numbers are stored unsigned and negative ones
            // signed, and only floats become doubles.
            break;
          case Number::i64:
            *target = n->i;
            break;
          default:
            *target = n->f;
        }
      }
    }
    // The slot of the next value, closing the containers that end here.
    target = nullptr;
    // Finds the slot for the next value. Each pass closes the top container or makes a slot in it,
    // and an empty stack means the top value is complete.
    while (target == nullptr) {
      if (stack.empty()) return {};
      // Fetched again on each pass, because pop_back ends the life of the frame it refers to.
      Frame& f = stack.back();
      if (!f.object) {
        auto more = next_element(f.first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          auto& arr = f.node->get_ref<Json::array_t&>();
          // Adds a null placeholder that the next value overwrites.
          arr.emplace_back();
          target = &arr.back();
        } else {
          leave();
          stack.pop_back();
        }
        continue;
      }
      auto more = next_key(f.first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        leave();
        stack.pop_back();
        continue;
      }
      // An owned copy, since the member stores its key and the view may lie in the reused scratch
      // buffer.
      std::string k(key);
      if (auto s = expect_colon(); !s) return s;
      // The ordered object is a vector of pairs underneath. Working on it directly avoids its own
      // key search on each insertion.
      auto& members = static_cast<Members&>(f.node->get_ref<Json::object_t&>());
      std::size_t found = members.size();
      // Up to 16 members a plain scan is used. The index is built when a key arrives with 17
      // already present, and later keys of that object use it.
      if (members.size() > 16) {
        if (!f.index) {
          f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
          // The keys are already unique, so each gets exactly one entry with its position.
          for (std::size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
        }
        auto it = f.index->find(k);
        if (it != f.index->end()) found = it->second;
      } else {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == k) {
            found = i;
            break;
          }
        }
      }
      // For {"a":1,"b":2,"a":3} the third value goes to slot 0, which leaves a as 3 before b as 2.
      if (found < members.size()) {
        // A repeated key keeps the last value in the first key's place.
        target = &members[found].second;
      } else {
        // Must run before the next line moves k away, and takes the size before the insertion,
        // which is the new member's position.
        if (f.index) f.index->emplace(k, members.size());
        members.emplace_back(std::move(k), nullptr);
        // Taken after the insertion, as growing the vector may move its members.
        target = &members.back().second;
      }
    }
  }
}

}  // namespace strict_json
