#pragma once
// Typed, one-pass JSON reading with exact error texts and positions.
//
// A record reader is a plain function found by argument-dependent lookup:
//
//   struct Launch {
//     std::string id;
//     std::uint16_t port = 0;
//     std::optional<std::string> note;
//     std::vector<std::string> args;     // absent reads as empty
//   };
//
//   inline constexpr strict_json::Field kLaunchFields[] = {
//       {"id"}, {"port"}, {"note", strict_json::Presence::optional},
//       {"args", strict_json::Presence::defaulted}};
//   inline constexpr strict_json::Record kLaunch{"struct Launch", kLaunchFields};
//
//   strict_json::Status read_json(strict_json::Reader& r, Launch& out) {
//     return r.read_record(kLaunch, [&](strict_json::Reader& r, std::size_t field) {
//       switch (field) {
//         case 0: return r.read(out.id);
//         case 1: return r.read(out.port);
//         case 2: return r.read(out.note);
//         default: return r.read(out.args);
//       }
//     });
//   }
//
//   auto launch = strict_json::parse<Launch>(text);   // Result<Launch>
//   if (!launch) log::error(launch.error().message());  // "missing field `id` at line 1 column 2"
//
// read_record visits the members in document order, calls the field reader once per known key,
// refuses a repeated key ("duplicate field `port`"), skips unknown keys (or refuses them when the
// record sets deny_unknown_fields), and after the closing brace reports the first absent required
// field in declaration order. A JSON array holding the values in declaration order is accepted too.
//
// Enumerations and unions take their variant names in declaration order:
//
//   constexpr std::string_view kModes[] = {"subprocess", "pty"};
//   auto mode = r.read_variant(kModes);   // Result<std::size_t>; "unknown variant `tty`, ..."
//
//   constexpr std::string_view kOps[] = {"terminate", "metrics"};
//   r.read_tagged("op", kOps, "internally tagged enum DaemonRequest",
//                 [&](strict_json::Reader& members, std::size_t op) -> strict_json::Status {
//                   if (op == 0) return members.read(terminate);  // a record like Launch
//                   return {};
//                 });
//
// Readers run in one of two modes. Text mode (the constructor) positions every error
// (" at line L column C"). Document mode (Reader::document) reads values that were already taken
// apart by an enclosing reader (the members kept by read_tagged, say); its errors carry no
// position, and a positional record with surplus elements fails with "invalid length" rather than
// "trailing characters".
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "strict_json/error.hpp"
#include "strict_json/function_ref.hpp"

namespace strict_json {

struct Options {
  // Nesting levels of arrays and objects accepted; one more is "recursion limit exceeded".
  // Values that are skipped (unknown members) do not count against it. The records' budget is
  // 128 units that opening a level spends, so 127 levels nest.
  std::size_t max_depth = 127;
};

enum class Presence {
  required,   // absent: "missing field `x`"; positional form: must be given
  optional,   // absent from an object: left as the reader set it (none); positional: must be given
  defaulted,  // absent anywhere (also a short positional form): left as the reader set it
};

struct Field {
  std::string_view name;
  Presence presence = Presence::required;
};

struct Record {
  // Names the record in type and length errors: "struct Launch" gives
  // "invalid type: integer `5`, expected struct Launch" and
  // "invalid length 1, expected struct Launch with 2 elements".
  std::string_view expected;
  std::span<const Field> fields;
  bool deny_unknown_fields = false;
  bool allow_array = true;  // accept the positional form [v1, v2, ...]
  // What a parsed document's surplus array elements are said to miss; empty: "<n> elements in
  // sequence", as a tagged variant's content reads. A plain record read from a parsed value
  // expects "fewer elements in array".
  std::string_view surplus_expected = {};
};

// What the next value is, after white space.
enum class Kind { end, null, boolean, number, string, array, object, invalid };

class Reader;

template <class T>
concept Readable = requires(Reader& r, T& v) {
  { read_json(r, v) } -> std::same_as<Status>;
};

// The name serde gives an integer type in errors ("u8", "i64").
template <std::integral T>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "i8";
    else if constexpr (sizeof(T) == 2)
      return "i16";
    else if constexpr (sizeof(T) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {});
  // A reader whose errors carry no position (values already taken apart by an enclosing reader).
  static Reader document(std::string_view text, Options options = {});

  bool positioned() const { return positioned_; }
  // Bytes consumed so far.
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - base_); }

  // ---- Scalars. `expected` names the wanted type in "invalid type" / "invalid value" errors.
  Status read(bool& out, std::string_view expected = "a boolean");
  Status read(std::string& out, std::string_view expected = "a string");
  Status read(double& out, std::string_view expected = "f64");
  Status read(float& out, std::string_view expected = "f32");
  template <std::integral T>
  requires(!std::same_as<T, bool>) Status read(T& out, std::string_view expected = int_name<T>()) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      auto s =
          read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected);
      if (s) out = static_cast<T>(v);
      return s;
    } else {
      std::uint64_t v = 0;
      auto s = read_unsigned(v, std::numeric_limits<T>::max(), expected);
      if (s) out = static_cast<T>(v);
      return s;
    }
  }
  // Exact integer ranges: 1.0 is a float, never an integer; an integer beyond 64 bits is a float.
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  // An unsigned integer of up to 128 bits, written as plain digits.
  Status read_u128(unsigned __int128& out, std::string_view expected = "u128");
  // `null` only; anything else is "invalid type: ..., expected <expected>".
  Status read_null(std::string_view expected = "unit");

  // null reads as none, anything else as T.
  template <class T>
  Status read(std::optional<T>& out) {
    auto null = take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    T v{};
    if (auto s = read(v); !s) return s;
    out = std::move(v);
    return {};
  }
  template <class T>
  Status read(std::vector<T>& out, std::string_view expected = "a sequence") {
    out.clear();
    return read_array(
        [&](Reader& r) -> Status {
          T v{};
          if (auto s = r.read(v); !s) return s;
          out.push_back(std::move(v));
          return {};
        },
        expected);
  }
  // A JSON object of string keys; a repeated key keeps the last value.
  template <class T, class C>
  Status read(std::map<std::string, T, C>& out, std::string_view expected = "a map") {
    out.clear();
    return read_object(
        [&](Reader& r, std::string_view key) -> Status {
          T v{};
          if (auto s = r.read(v); !s) return s;
          out.insert_or_assign(std::string(key), std::move(v));
          return {};
        },
        expected);
  }
  // A two-element array.
  template <class A, class B>
  Status read(std::pair<A, B>& out, std::string_view expected = "a tuple of size 2") {
    std::size_t i = 0;
    return read_tuple(2, expected, [&](Reader& r) -> Status {
      return i++ == 0 ? r.read(out.first) : r.read(out.second);
    });
  }
  // Any value, untyped: member order kept, a repeated key keeps the last value in the first
  // key's place.
  Status read(nlohmann::ordered_json& out);
  // A record or any type with `Status read_json(Reader&, T&)` found by argument-dependent lookup.
  template <Readable T>
  Status read(T& out) {
    return read_json(*this, out);
  }

  // ---- Structures.
  // A record: see the top of this file. `field` is called with the index into record.fields,
  // the reader positioned at the value.
  Status read_record(const Record& record, FunctionRef<Status(Reader&, std::size_t)> field);
  // Every member of an object in document order; `member` reads (or skips) the value.
  Status read_object(FunctionRef<Status(Reader&, std::string_view key)> member,
                     std::string_view expected = "a map");
  // Every element of an array; `element` reads (or skips) it.
  Status read_array(FunctionRef<Status(Reader&)> element, std::string_view expected = "a sequence");
  // An array of exactly `size` elements: fewer is "invalid length n, expected <expected>".
  Status read_tuple(std::size_t size, std::string_view expected,
                    FunctionRef<Status(Reader&)> element);

  // ---- Enumerations and unions. Variant names are compared exactly.
  // A plain enumeration: "name", or the one-member form {"name": null}. Returns the index.
  Result<std::size_t> read_variant(std::span<const std::string_view> names);
  // Externally tagged: "name" for a variant without content, {"name": content} otherwise.
  // `variant` gets the index and a reader at the content, or null for the string form (where it
  // refuses a variant that needs content, e.g. with invalid_type_error("unit variant", ...)).
  Status read_enum(std::span<const std::string_view> names, std::string_view expected,
                   FunctionRef<Status(Reader* content, std::size_t index)> variant);
  // Internally tagged: an object holding `tag_key` (a variant name) beside the variant's members,
  // in any order, or an array whose first element is the tag. The other members (or elements) are
  // kept and handed to `variant` as a document reader over an object (or array) of them, so the
  // variant reads them with read_record like any record; repeated members stay repeated.
  Status read_tagged(std::string_view tag_key, std::span<const std::string_view> names,
                     std::string_view expected,
                     FunctionRef<Status(Reader& members, std::size_t index)> variant);
  // Internally tagged as above, with a tag of the caller's own reading (numeric tags, a catch-all
  // variant): `tag` reads the tag's value, white space already skipped, and returns the index.
  Status read_tagged_with(std::string_view tag_key, std::string_view expected,
                          FunctionRef<Result<std::size_t>(Reader& tag)> tag,
                          FunctionRef<Status(Reader& members, std::size_t index)> variant);
  // Adjacently tagged: an object with `tag_key` (the variant name, as read_variant reads it) and,
  // for variants with content, `content_key`; other members are skipped, tag or content twice is
  // a duplicate. `variant` gets a reader at the content, or null when the object had none (called
  // after the closing brace then, so missing_field() is positioned there).
  Status read_adjacent(std::string_view tag_key, std::string_view content_key,
                       std::span<const std::string_view> names, std::string_view expected,
                       FunctionRef<Status(Reader* content, std::size_t index)> variant);

  // Untagged: the value is taken whole, then each form is tried in turn on a document reader over
  // it (form 0, 1, ...) until one reads it. When none does the error is "data did not match any
  // variant of untagged enum <name>" (the forms' own errors are dropped); it carries no position
  // of its own and gets the one of the enclosing record, as every document error does.
  Status read_untagged(std::string_view name, std::size_t forms,
                       FunctionRef<Status(Reader& value, std::size_t form)> form);

  // ---- Looking ahead and skipping.
  Kind peek();
  // Consumes `null` and returns true, or returns false with nothing consumed.
  Result<bool> take_null();
  // Parses one value of any shape and depth, checked but not kept.
  Status skip();
  // After the top value: only white space may follow, else "trailing characters".
  Status finish();

  // ---- Errors raised by record readers, positioned like the reader's own.
  Error error(ErrorKind kind, std::string text) const;  // at the bytes consumed so far
  Error custom(std::string text) const { return error(ErrorKind::custom, std::move(text)); }
  Error missing_field(std::string_view name) const;
  Error duplicate_field(std::string_view name) const;  // positioned after the last key read
  Error unknown_field(std::string_view name, std::span<const Field> expected) const;
  Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) const;
  // "invalid type: <what the next value is>, expected <expected>"; consumes a scalar, like serde.
  Error invalid_type_error(std::string_view expected);
  Error invalid_value_error(std::string_view found, std::string_view expected) const;

 private:
  struct Number;
  Reader(std::string_view text, Options options, bool positioned);
  Reader sub(const char* begin, const char* end) const;

  bool skip_ws();  // true when a byte follows
  Error at(std::size_t index, ErrorKind kind, std::string text = {}) const;
  Error err(ErrorKind kind) const;       // at consumed position
  Error peek_err(ErrorKind kind) const;  // counting the peeked byte
  Error placed(Error e, char close);
  Status enter(const char* open);
  void leave() { ++depth_left_; }
  Status ident(const char* rest);
  Status parse_string(std::string& out);
  Status parse_string_view(std::string_view& out);  // into scratch when escaped
  Result<Number> parse_number();
  Status expect_colon();
  // Object/array walking shared by every structured reader.
  Result<bool> next_key(bool& first, std::string_view& key);
  Result<bool> next_element(bool& first);
  Status end_object();
  Status end_array();

  const char* base_;
  const char* cur_;
  const char* end_;
  std::size_t depth_left_;
  Options options_;
  bool positioned_;
  std::size_t key_end_ = 0;          // offset just after the last key read and its white space
  const char* key_begin_ = nullptr;  // the last key's text, quotes included
  const char* key_stop_ = nullptr;
  std::string scratch_;
};

// Reads one T from `text`: white space may surround it, nothing else may follow.
template <class T>
Result<T> parse(std::string_view text, Options options = {}) {
  Reader r(text, options);
  T out{};
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads `out` in place (fields a reader leaves alone keep their values).
template <class T>
Status parse_into(std::string_view text, T& out, Options options = {}) {
  Reader r(text, options);
  if (auto s = r.read(out); !s) return s;
  return r.finish();
}

// serde's list of accepted names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace strict_json
