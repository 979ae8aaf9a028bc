// Typed records: exact ranges, field rules, enumerations, unions, positional form, documents.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"
#include "strict_json/reader.hpp"

namespace sj = strict_json;

namespace {

// A small record in the shape most readers have.
struct Rec {
  // Zero-initialised so that a record which fails before `a` is read never holds an indeterminate
  // value. A successful read overwrites it, because `a` is the required field.
  std::uint8_t a = 0;
  // Both an absent key and an explicit null leave this empty, so a caller cannot tell the two
  // apart afterwards.
  std::optional<std::string> b;
  std::vector<std::uint32_t> c;
};

// The position in this array is the index handed to the member callback, and also the slot used by
// the array form, so reordering entries changes both. A field without a presence is required.
// `optional` and `defaulted` can both be absent from an object, but they differ in the array form:
// [1] fails because the slot of `b` is missing, while [1,null] passes because only the tail `c` is
// left out.
constexpr sj::Field kRecFields[] = {
    {"a"}, {"b", sj::Presence::optional}, {"c", sj::Presence::defaulted}};
// The name appears verbatim in messages such as "expected struct Rec", so changing it changes
// expected texts throughout the tests. Without the deny flag, unknown keys are skipped.
constexpr sj::Record kRec{"struct Rec", kRecFields};
constexpr sj::Record kStrictRec{"struct Rec", kRecFields, /*deny_unknown_fields=*/true};

// Found by argument-dependent lookup, which is why it sits in the same namespace as Rec. It serves
// parse<Rec> and from_document<Rec> at the top level and also nested reads, such as the map of Rec
// values further down.
sj::Status read_json(sj::Reader& r, Rec& out) {
  // The reader matches keys, rejects duplicates and checks for missing fields; the callback just
  // stores the value of field f. The switch must follow the order of kRecFields, with `default`
  // standing for index 2. Returning the status of each read is what carries a member's error out
  // of the record.
  return r.read_record(kRec, [&](sj::Reader& r, std::size_t f) -> sj::Status {
    switch (f) {
      case 0:
        return r.read(out.a);
      case 1:
        return r.read(out.b);
      default:
        return r.read(out.c);
    }
  });
}

// Reduces a parse to one comparable string: "ok", or the full message with its position. The
// parsed value is dropped, so a test that cares about the value has to parse again.
template <class T>
std::string outcome(std::string_view text) {
  auto v = sj::parse<T>(text);
  return v ? std::string("ok") : v.error().message();
}

struct Case {
  std::string input;
  std::string message;
};

}  // namespace

// Each literal is read into six integer types, because whether it fits depends on the target. A
// whole number that does not fit gives "invalid value"; a literal that counts as floating point
// gives "invalid type", whatever its size.
TEST(StrictJsonRecords, IntegerRanges) {
  struct IntCase {
    std::string input;
    std::string u8, i8, u16, i32, u64, i64;
  };
  // The last rows mark where integers end. 9223372036854775808 is one above the i64 maximum, so it
  // is still an integer, accepted as u64 and out of range for i64. 18446744073709551616 is one
  // above the u64 maximum, so it turns into a floating point number and even u8 reports a type
  // error instead of a range error. -0 is also floating point, since an integer cannot keep the
  // sign. The column is that of the literal's last character.
  const IntCase cases[] = {
      {"255", "ok", "invalid value: integer `255`, expected i8 at line 1 column 3", "ok", "ok",
       "ok", "ok"},
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3",
       "invalid value: integer `256`, expected i8 at line 1 column 3", "ok", "ok", "ok", "ok"},
      {"-128", "invalid value: integer `-128`, expected u8 at line 1 column 4", "ok",
       "invalid value: integer `-128`, expected u16 at line 1 column 4", "ok",
       "invalid value: integer `-128`, expected u64 at line 1 column 4", "ok"},
      {"-129", "invalid value: integer `-129`, expected u8 at line 1 column 4",
       "invalid value: integer `-129`, expected i8 at line 1 column 4",
       "invalid value: integer `-129`, expected u16 at line 1 column 4", "ok",
       "invalid value: integer `-129`, expected u64 at line 1 column 4", "ok"},
      {"1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 3",
       "invalid type: floating point `1.0`, expected i8 at line 1 column 3",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 3",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 3",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 3",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected i8 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected u16 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected i32 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"2147483648", "invalid value: integer `2147483648`, expected u8 at line 1 column 10",
       "invalid value: integer `2147483648`, expected i8 at line 1 column 10",
       "invalid value: integer `2147483648`, expected u16 at line 1 column 10",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10", "ok", "ok"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected u8 at line 1 column 19",
       "invalid value: integer `9223372036854775808`, expected i8 at line 1 column 19",
       "invalid value: integer `9223372036854775808`, expected u16 at line 1 column 19",
       "invalid value: integer `9223372036854775808`, expected i32 at line 1 column 19", "ok",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected i8 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected i32 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<std::uint8_t>(c.input), c.u8) << c.input;
    EXPECT_EQ(outcome<std::int8_t>(c.input), c.i8) << c.input;
    EXPECT_EQ(outcome<std::uint16_t>(c.input), c.u16) << c.input;
    EXPECT_EQ(outcome<std::int32_t>(c.input), c.i32) << c.input;
    EXPECT_EQ(outcome<std::uint64_t>(c.input), c.u64) << c.input;
    EXPECT_EQ(outcome<std::int64_t>(c.input), c.i64) << c.input;
  }
  // The table only shows that these limits are accepted. Comparing the values proves that they
  // arrive exactly: a detour through double, with its 53-bit significand, would round
  // 18446744073709551615 up to 2^64.
  EXPECT_EQ(sj::parse<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(sj::parse<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  // The conversion works in one direction: an integer literal is accepted for a floating point
  // target, while 1.0 is refused for an integer. Exact comparison is fine here because 3 and 0.5
  // have exact binary representations.
  EXPECT_EQ(sj::parse<double>("3").value(), 3.0);
  EXPECT_EQ(sj::parse<float>("0.5").value(), 0.5f);
}

// Checks how a message describes the value it met and where it points. A scalar is consumed first,
// so the column is its last character: in {"a":"x"} the closing quote is column 8. A list or map
// is refused before its opening bracket is consumed, so {"a":{}} reports column 5, the colon, and
// {"a": [1]} reports column 6, the space. Quotes and control characters inside a quoted string are
// escaped again in the message.
TEST(StrictJsonRecords, InvalidTypeNamesWhatWasMet) {
  const Case cases[] = {
      {"{\"a\":\"x\"}", "invalid type: string \"x\", expected u8 at line 1 column 8"},
      {"{\"a\":\"q\\\"\\n\\u0001\"}",
       "invalid type: string \"q\\\"\\n\\u{1}\", expected u8 at line 1 column 18"},
      {"{\"a\":null}", "invalid type: null, expected u8 at line 1 column 9"},
      {"{\"a\":true}", "invalid type: boolean `true`, expected u8 at line 1 column 9"},
      {"{\"a\":false}", "invalid type: boolean `false`, expected u8 at line 1 column 10"},
      {"{\"a\":1.5}", "invalid type: floating point `1.5`, expected u8 at line 1 column 8"},
      {"{\"a\": [1]}", "invalid type: sequence, expected u8 at line 1 column 6"},
      {"{\"a\":{}}", "invalid type: map, expected u8 at line 1 column 5"},
      {"{\"a\":300}", "invalid value: integer `300`, expected u8 at line 1 column 8"},
      {"{\"a\":1,\"b\":2}", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {"{\"a\":1,\"c\":null}", "invalid type: null, expected a sequence at line 1 column 15"},
      {"{\"a\":1,\"c\":[1,\"2\"]}", "invalid type: string \"2\", expected u32 at line 1 column 17"},
      {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Rec at line 1 column 3"},
      {"{\"a\":nul}", "expected ident at line 1 column 9"},
      {"{\"a\":}", "expected value at line 1 column 6"},
  };
  // Going through Rec rather than a bare integer shows that errors from members, and from elements
  // of `c`, come out of the record unchanged.
  for (const auto& c : cases) EXPECT_EQ(outcome<Rec>(c.input), c.message) << c.input;
}

TEST(StrictJsonRecords, FieldRules) {
  const Case cases[] = {
      {"{}", "missing field `a` at line 1 column 2"},
      {"{\"b\":\"x\"}\n", "missing field `a` at line 1 column 9"},
      {"{\"a\":1,\"a\":1}", "duplicate field `a` at line 1 column 10"},
      {"{\"a\":1,\"a\" \n :2}", "duplicate field `a` at line 2 column 1"},
      {"{\"a\":1,\"b\":null,\"b\":\"x\"}", "duplicate field `b` at line 1 column 19"},
      {"{\"zz\":{\"deep\":[1,{\"x\":null}]},\"a\":1,\"zz\":2}", "ok"},  // unknown: skipped
      {"{\"a\":1,\"b\":null}", "ok"},
      {"{\"a\":1} ", "ok"},
      {"{\"a\":1} {}", "trailing characters at line 1 column 9"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"zz\":\"\xff\",\"a\":1}", "invalid unicode code point at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Rec>(c.input), c.message) << c.input;

  // Keys may come in another order than kRecFields; the index given to the callback, not the place
  // in the text, decides the member. The absent `b` stays empty.
  auto rec = sj::parse<Rec>("{\"c\":[4,5],\"a\":7}");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->a, 7);
  EXPECT_FALSE(rec->b);
  EXPECT_EQ(rec->c, (std::vector<std::uint32_t>{4, 5}));
}

TEST(StrictJsonRecords, DenyUnknownFieldsListsTheFields) {
  // Calls read_record directly and skips every value, so that only the rules on field names are
  // exercised. It does not call finish(), so text after the object is not examined here.
  auto read = [](std::string_view text, const sj::Record& record) {
    sj::Reader r(text);
    auto s = r.read_record(record, [](sj::Reader& r, std::size_t) { return r.skip(); });
    return s ? std::string("ok") : s.error().message();
  };
  // The wording depends on the number of known fields: three or more give "expected one of", two
  // are joined by "or", one stands alone, and none gives "there are no fields". The error is
  // raised at the key, column 5 being its closing quote.
  EXPECT_EQ(read("{\"zz\":1}", kStrictRec),
            "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 5");
  constexpr sj::Field two[] = {{"a"}, {"b"}};
  // The space before the colon moves the column from 5 to 6, because whitespace after the key is
  // consumed before the name is judged. The braced record is a temporary that lives until the call
  // ends, which is long enough for read().
  EXPECT_EQ(read("{\"zz\" :1}", {"struct T", two, true}),
            "unknown field `zz`, expected `a` or `b` at line 1 column 6");
  constexpr sj::Field one[] = {{"a", sj::Presence::optional}};
  EXPECT_EQ(read("{\"zz\":1}", {"struct T", one, true}),
            "unknown field `zz`, expected `a` at line 1 column 5");
  EXPECT_EQ(read("{\"zz\":1}", {"struct T", {}, true}),
            "unknown field `zz`, there are no fields at line 1 column 5");
  // With no fields, an empty object is still a valid record; it is the presence of a key that
  // fails.
  EXPECT_EQ(read("{}", {"struct T", {}, true}), "ok");
}

// A record may also be written as an array in field order. The length messages count all three
// fields, even though two elements are enough. A surplus element is met where the closing bracket
// should be, so [1,null,[],4] gives "trailing characters" at column 12, the position of the 4, and
// not a length error.
TEST(StrictJsonRecords, PositionalForm) {
  const Case cases[] = {
      {"[1,\"x\",[2]]", "ok"},
      {"[1,null]", "ok"},  // the defaulted tail may be left out
      {"[1]", "invalid length 1, expected struct Rec with 3 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {"[1,null,[],4]", "trailing characters at line 1 column 12"},
      {"[1,null,[],]", "trailing comma at line 1 column 12"},
      {"[1,null,[]", "EOF while parsing a list at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Rec>(c.input), c.message) << c.input;
}

// Covers records inside a map and pairs inside a list. Errors in the inner values keep their own
// positions rather than that of the enclosing record.
TEST(StrictJsonRecords, ContainersAndNesting) {
  struct Outer {
    std::map<std::string, Rec> by_name;
    std::vector<std::pair<std::string, std::string>> env;
  };
  static constexpr sj::Field fields[] = {{"by_name"}, {"env", sj::Presence::defaulted}};
  // Does by hand what parse<T> does for a type with a read_json overload: Outer is local to the
  // test, and a function cannot be defined beside it there. The record must be read before
  // finish(), which rejects text left after the value.
  auto parse_outer = [&](std::string_view text) -> sj::Result<Outer> {
    sj::Reader r(text);
    Outer o;
    auto s = r.read_record({"struct Outer", fields}, [&](sj::Reader& r, std::size_t f) {
      return f == 0 ? r.read(o.by_name) : r.read(o.env);
    });
    // The status and the result are different types, so the error has to be wrapped again to be
    // returned as a Result<Outer>.
    if (!s) return std::unexpected(s.error());
    if (auto e = r.finish(); !e) return std::unexpected(e.error());
    return o;
  };
  // Repeated names are treated according to the container. The list of pairs keeps both entries
  // for "A", in order, while the map keeps one entry per key and the last value wins, so "x" ends
  // with a = 3 and the size is 2. This differs from record fields, where a repeated key is an
  // error.
  auto o = parse_outer(
      "{\"env\":[[\"A\",\"1\"],[\"A\",\"2\"]],\"by_name\":{\"x\":{\"a\":1},\"y\":{\"a\":2},"
      "\"x\":{\"a\":3}}}");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->by_name.size(), 2u);
  EXPECT_EQ(o->by_name.at("x").a, 3);
  ASSERT_EQ(o->env.size(), 2u);
  EXPECT_EQ(o->env[1].second, "2");
  // Column 18 is the closing brace of the inner, empty Rec, so the position belongs to the record
  // that lacks the field.
  EXPECT_EQ(parse_outer("{\"by_name\":{\"x\":{}}}").error().message(),
            "missing field `a` at line 1 column 18");
  // A pair needs exactly two elements. Too few is a length error at the closing bracket; too many,
  // in the next check, is "trailing characters" at the first surplus element.
  EXPECT_EQ(parse_outer("{\"by_name\":{},\"env\":[[\"A\"]]}").error().message(),
            "invalid length 1, expected a tuple of size 2 at line 1 column 26");
  EXPECT_EQ(parse_outer("{\"by_name\":{},\"env\":[[\"A\",\"B\",\"C\"]]}").error().message(),
            "trailing characters at line 1 column 31");
  EXPECT_EQ(parse_outer("{\"by_name\":{\"k\\u0041\":{\"a\":9}}}")->by_name.count("kA"), 1u);
}

// The record itself takes one level and the list in `c` a second. With a budget of 1 the error
// falls on the opening bracket at column 12, even though the list is empty; a budget of 2 is
// enough.
TEST(StrictJsonRecords, NestingBudgetCountsTypedLevels) {
  std::string text = "{\"a\":1,\"c\":[]}";
  sj::Options one{.max_depth = 1};
  EXPECT_EQ(sj::parse<Rec>(text, one).error().message(),
            "recursion limit exceeded at line 1 column 12");
  EXPECT_TRUE(sj::parse<Rec>(text, sj::Options{.max_depth = 2}));
  // Skipped members do not count against the budget.
  std::string deep_unknown =
      "{\"a\":1,\"zz\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // The skipped value is nested 5000 deep and still passes with default options, so skipping has
  // to work without spending the budget that typed levels use.
  EXPECT_TRUE(sj::parse<Rec>(deep_unknown));
  // Leaving 100000 lists open in a skipped member must end in the ordinary end-of-input error, not
  // in the depth error. Only text() is compared, which leaves out the position.
  EXPECT_EQ(sj::parse<Rec>("{\"a\":1,\"zz\":" + std::string(100000, '[')).error().text(),
            "EOF while parsing a list");
}

namespace {

// A variant is reported as an index into this array, so order matters wherever the index is used,
// and the names are listed in this order in the messages.
constexpr std::string_view kModes[] = {"subprocess", "pty"};
constexpr std::string_view kThree[] = {"a", "b", "c"};

// Returns "ok" with the chosen name, or the first error. The variant is read first and finish()
// afterwards, so an unknown name takes precedence over trailing text. Indexing `names` is valid
// because the index is only used after a successful read.
std::string variant_outcome(std::string_view text, std::span<const std::string_view> names) {
  sj::Reader r(text);
  auto v = r.read_variant(names);
  if (!v) return v.error().message();
  if (auto s = r.finish(); !s) return s.error().message();
  return "ok " + std::string(names[*v]);
}

}  // namespace

// A variant without data may be written as a string or as an object with one key whose value is
// null. Names are case-sensitive. A second key is refused right after the first value, so
// {"pty":null,"x":null} reports column 11, the last letter of null, and the second key is never
// looked at.
TEST(StrictJsonRecords, PlainEnumerations) {
  const Case cases[] = {
      {"\"pty\"", "ok pty"},
      {" {\"subprocess\": null} ", "ok subprocess"},
      {"\"PTY\"", "unknown variant `PTY`, expected `subprocess` or `pty` at line 1 column 5"},
      {"{\"x\":null}", "unknown variant `x`, expected `subprocess` or `pty` at line 1 column 4"},
      {"{}", "expected value at line 1 column 2"},
      {"{\"pty\":1}", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {"{\"pty\":{}}", "invalid type: map, expected unit at line 1 column 7"},
      {"{\"pty\":null,\"x\":null}", "expected value at line 1 column 11"},
      {"{\"pty\":null", "EOF while parsing an object at line 1 column 11"},
      {"{\"pty\" null}", "expected `:` at line 1 column 8"},
      {"{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"null", "expected value at line 1 column 1"},
      {"[\"pty\"]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(variant_outcome(c.input, kModes), c.message) << c.input;
  // Three names switch the wording from "or" to "one of"; the empty list below has a wording of
  // its own.
  EXPECT_EQ(variant_outcome("\"d\"", kThree),
            "unknown variant `d`, expected one of `a`, `b`, `c` at line 1 column 3");
  EXPECT_EQ(variant_outcome("\"d\"", {}),
            "unknown variant `d`, there are no variants at line 1 column 3");
}

// The same variants, read from text that is parsed completely before it is interpreted. Messages
// carry no position in this mode, and an object with no key or with two gives the "single key"
// error instead of the syntax-like errors of the direct reader.
TEST(StrictJsonRecords, PlainEnumerationFromADocument) {
  auto read = [](std::string_view text) {
    sj::Reader r = sj::Reader::document(text);
    auto v = r.read_variant(kModes);
    return v ? "ok " + std::string(kModes[*v]) : v.error().message();
  };
  EXPECT_EQ(read("{\"pty\":{}}"), "ok pty");  // a parsed document also takes an empty object
  EXPECT_EQ(read("{\"pty\":null}"), "ok pty");
  EXPECT_EQ(read("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read("{\"pty\":null,\"x\":null}"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(read("\"tty\""), "unknown variant `tty`, expected `subprocess` or `pty`");
}

TEST(StrictJsonRecords, ExternallyTaggedEnumeration) {
  // "off" | {"filtered": ["a", ...]}
  constexpr std::string_view names[] = {"off", "filtered"};
  auto read = [&](std::string_view text) -> std::string {
    sj::Reader r(text);
    std::vector<std::string> list;
    std::size_t which = 9;
    // The callback receives a null pointer when the variant was a bare string, and a reader for
    // the value when it was {"name": value}. It must handle both, since each name can arrive in
    // either form.
    auto s = r.read_enum(names, "enum Discovery", [&](sj::Reader* content, std::size_t i) {
      // Must be set before `names[which]` is used below: the initial 9 lies outside the two names,
      // and the lookup is reached only when the read succeeded.
      which = i;
      // "off" takes no data, so a bare string is already complete, while the object form must hold
      // null.
      if (i == 0) return content ? content->read_null("unit variant") : sj::Status{};
      // "filtered" cannot do without its list, so the bare string is an error. Building it through
      // r.error() adds the current position, column 10, which is the closing quote of "filtered".
      if (!content)
        return sj::Status(std::unexpected(r.error(
            sj::ErrorKind::invalid_type, "invalid type: unit variant, expected newtype variant")));
      return content->read(list);
    });
    if (!s) return s.error().message();
    return std::string(names[which]) + std::to_string(list.size());
  };
  // The digit is the number of list entries, so "off0" also shows that no list was filled.
  EXPECT_EQ(read("\"off\""), "off0");
  EXPECT_EQ(read("{\"filtered\":[\"a\",\"b\"]}"), "filtered2");
  EXPECT_EQ(read("\"filtered\""),
            "invalid type: unit variant, expected newtype variant at line 1 column 10");
  EXPECT_EQ(read("{\"filtered\":[1]}"),
            "invalid type: integer `1`, expected a string at line 1 column 14");
  EXPECT_EQ(read("{\"nope\":1}"),
            "unknown variant `nope`, expected `off` or `filtered` at line 1 column 7");
}

namespace {

// A union tagged by "op" beside its members, with a positional form.
struct Request {
  std::string op;
  std::string session_id;
  std::vector<std::uint32_t> pids;
  std::optional<std::string> reason;
};

// The indices are used as case labels in request(), so a new operation has to be added here and
// there at matching places.
constexpr std::string_view kOps[] = {"terminate", "adopt_kill", "metrics"};
constexpr sj::Field kTerminate[] = {{"session_id"}};
// `reason` is defaulted rather than optional so that the array form may leave it out, as in
// ["adopt_kill",[3]].
constexpr sj::Field kAdoptKill[] = {{"pids"}, {"reason", sj::Presence::defaulted}};

// Flattens the result to op:session_id:number of pids:reason, with "-" for no reason, so that one
// string comparison shows which members were filled and which stayed untouched.
std::string request(std::string_view text) {
  Request req;
  sj::Reader r(text);
  // The tag may stand anywhere in the object, so the other members are kept until it is known and
  // then offered to the callback through `m`, without the tag. In the array form the tag is the
  // first element and the rest become the positional record.
  auto s = r.read_tagged(
      "op", kOps, "internally tagged enum DaemonRequest",
      [&](sj::Reader& m, std::size_t i) -> sj::Status {
        req.op = kOps[i];
        switch (i) {
          case 0:
            // The record has a single field, so the index needs no check.
            return m.read_record(
                {"struct variant DaemonRequest::Terminate", kTerminate},
                [&](sj::Reader& r, std::size_t) { return r.read(req.session_id); });
          case 1:
            return m.read_record({"struct variant DaemonRequest::AdoptKill", kAdoptKill},
                                 [&](sj::Reader& r, std::size_t f) {
                                   return f == 0 ? r.read(req.pids) : r.read(req.reason);
                                 });
          // "metrics" has no members and returns success without reading `m`; that is why extra
          // members such as `junk` are accepted.
          default:
            return {};
        }
      });
  // Runs only after a successful read, so an earlier error is not replaced by a complaint about
  // trailing text.
  if (s) s = r.finish();
  if (!s) return s.error().message();
  return req.op + ":" + req.session_id + ":" + std::to_string(req.pids.size()) + ":" +
         req.reason.value_or("-");
}

}  // namespace

TEST(StrictJsonRecords, InternallyTaggedUnion) {
  // A duplicate tag is noticed while the text is being read and has a position; a duplicate
  // `session_id` is noticed later, among the kept members, and has none. Lengths in the array form
  // do not count the tag, so ["terminate"] has length 0. A surplus element is a length error here,
  // unlike the "trailing characters" of a record read directly from text.
  const Case cases[] = {
      {"{\"op\":\"terminate\",\"session_id\":\"s1\"}", "terminate:s1:0:-"},
      {"{\"session_id\":\"s1\",\"x\":[{}],\"op\":\"terminate\"}", "terminate:s1:0:-"},
      {"{\"op\":\"metrics\",\"junk\":1}", "metrics::0:-"},
      {"{\"op\":\"adopt_kill\",\"pids\":[1,2],\"reason\":null}", "adopt_kill::2:-"},
      {"[\"terminate\",\"s2\"]", "terminate:s2:0:-"},
      {"[\"adopt_kill\",[3]]", "adopt_kill::1:-"},
      // Errors found while reading the text carry a position...
      {"{}", "missing field `op` at line 1 column 2"},
      {"[]", "missing field `op` at line 1 column 2"},
      {"{\"op\":\"attach\"}",
       "unknown variant `attach`, expected one of `terminate`, `adopt_kill`, `metrics` at line 1 "
       "column 14"},
      {"{\"op\":\"metrics\",\"op\":\"metrics\"}", "duplicate field `op` at line 1 column 20"},
      {"{\"op\":1}", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum DaemonRequest at line 1 "
       "column 1"},
      {"{\"op\":\"metrics\"} x", "trailing characters at line 1 column 18"},
      // ...those of the kept members do not.
      {"{\"op\":\"terminate\"}", "missing field `session_id`"},
      {"{\"op\":\"terminate\",\"session_id\":\"a\",\"session_id\":\"a\"}",
       "duplicate field `session_id`"},
      {"{\"op\":\"adopt_kill\",\"pids\":[-2]}", "invalid value: integer `-2`, expected u32"},
      {"{\"op\":\"adopt_kill\",\"pids\":[1.5]}",
       "invalid type: floating point `1.5`, expected u32"},
      {"{\"op\":\"terminate\",\"session_id\":null}", "invalid type: null, expected a string"},
      {"[\"terminate\"]",
       "invalid length 0, expected struct variant DaemonRequest::Terminate with 1 element"},
      {"[\"terminate\",\"a\",\"b\"]", "invalid length 2, expected 1 element in sequence"},
      {"[\"adopt_kill\",[],null,1]", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.input), c.message) << c.input;
}

namespace {

// A union with a tag key and a content key: {"mode":"tag","tag":"text"}.
std::string coauthor(std::string_view text, bool document = false) {
  constexpr std::string_view modes[] = {"hidden", "harness", "tag"};
  // Both readers run through the same callback; the document form shows that the same errors then
  // come without a position.
  sj::Reader r = document ? sj::Reader::document(text) : sj::Reader(text);
  std::string tag;
  std::size_t which = 0;
  // The first key names the variant and the second holds its content. The callback gets a null
  // pointer when the content key is absent, and otherwise a reader for the content, even if it
  // came before the tag.
  auto s = r.read_adjacent("mode", "tag", modes, "struct Coauthor",
                           [&](sj::Reader* content, std::size_t i) -> sj::Status {
                             which = i;
                             // Only index 2, "tag", carries data. The other two accept an absent
                             // content or a null.
                             if (i != 2)
                               return content ? content->read_null("unit variant") : sj::Status{};
                             // The reader does not know which variants need content, so the
                             // callback has to report the missing key itself. Using `r` gives the
                             // error the position reached, the closing brace at column 14 for
                             // {"mode":"tag"}.
                             if (!content) return std::unexpected(r.missing_field("tag"));
                             return content->read(tag);
                           });
  if (!s) return s.error().message();
  return std::string(modes[which]) + "/" + tag;
}

}  // namespace

// In {"mode":{"tag":null},"tag":"y"} the inner "tag" is a variant name in its one-key object form,
// and the outer one is the content key. Content that precedes the tag keeps its own position: the
// 5 in {"tag":5,"mode":"tag"} is reported at column 8, although it can only be judged once the
// mode is known.
TEST(StrictJsonRecords, AdjacentlyTaggedUnion) {
  const Case cases[] = {
      {"{\"mode\":\"tag\",\"tag\":\"x\"}", "tag/x"},
      {"{\"tag\":\"x\",\"other\":[1],\"mode\":\"tag\"}", "tag/x"},
      {"{\"mode\":\"hidden\"}", "hidden/"},
      {"{\"mode\":\"hidden\",\"tag\":null}", "hidden/"},
      {"{\"mode\":{\"tag\":null},\"tag\":\"y\"}", "tag/y"},
      {"{\"x\":1,\"x\":2,\"mode\":\"harness\"}", "harness/"},  // unknown keys may repeat
      {"{}", "missing field `mode` at line 1 column 2"},
      {"{\"tag\":\"x\"}", "missing field `mode` at line 1 column 11"},
      {"{\"mode\":\"tag\"}", "missing field `tag` at line 1 column 14"},
      {"{\"mode\":\"tag\",\"mode\":\"tag\"}", "duplicate field `mode` at line 1 column 20"},
      {"{\"tag\":\"a\",\"tag\":\"b\"}", "duplicate field `tag` at line 1 column 16"},
      {"{\"mode\":\"hidden\",\"tag\":[]}",
       "invalid type: sequence, expected unit variant at line 1 column 23"},
      {"{\"mode\":\"tag\",\"tag\":null}",
       "invalid type: null, expected a string at line 1 column 24"},
      {"{\"tag\":5,\"mode\":\"tag\"}",
       "invalid type: integer `5`, expected a string at line 1 column 8"},
      {"{\"mode\":\"Tag\"}",
       "unknown variant `Tag`, expected one of `hidden`, `harness`, `tag` at line 1 column 13"},
      {"null", "invalid type: null, expected struct Coauthor at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(coauthor(c.input), c.message) << c.input;
  EXPECT_EQ(coauthor("{\"mode\":\"tag\"}", true), "missing field `tag`");
}

// A typed record can be read from part of a document parsed earlier. The text is no longer
// involved at that point, so the error names the field but has no line or column.
TEST(StrictJsonRecords, RecordFromAnAlreadyParsedDocument) {
  auto doc = sj::parse_document("{\"spec\":{\"b\":\"x\"},\"ok\":{\"a\":4}}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(sj::from_document<Rec>((*doc)["spec"]).error().message(), "missing field `a`");
  EXPECT_EQ(sj::from_document<Rec>((*doc)["ok"])->a, 4);
}

TEST(StrictJsonRecords, UntypedValueInsideARecord) {
  struct Env {
    // The ordered variant keeps keys in insertion order; plain nlohmann::json would sort them, and
    // "a" would come before "z" in the comparison below.
    nlohmann::ordered_json extra;
    std::string name;
  };
  constexpr sj::Field fields[] = {{"extra"}, {"name"}};
  Env env;
  sj::Reader r("{\"extra\":{\"z\":1,\"a\":[1.0,2]},\"name\":\"n\"}");
  auto s = r.read_record({"struct Env", fields}, [&](sj::Reader& r, std::size_t f) {
    return f == 0 ? r.read(env.extra) : r.read(env.name);
  });
  ASSERT_TRUE(s) << s.error().message();
  // The round trip checks two things at once: key order, and that 1.0 stays a floating point
  // number beside the integer 2.
  EXPECT_EQ(sj::to_text(env.extra), "{\"z\":1,\"a\":[1.0,2]}");
}

namespace {

// A message whose content is "text" or a list of blocks, each block needing its "type".
struct Block {
  std::string type;
  std::optional<std::string> text;
};
// `type` being required is what makes a list element without it fail, and with it the whole list
// form of the content.
constexpr sj::Field kBlockFields[] = {{"type"}, {"text", sj::Presence::optional}};

sj::Status read_json(sj::Reader& r, Block& out) {
  return r.read_record({"struct Block", kBlockFields}, [&](sj::Reader& r, std::size_t f) {
    return f == 0 ? r.read(out.type) : r.read(out.text);
  });
}

struct Message {
  std::string role;
  std::string text;
  std::vector<Block> blocks;
};
// One key, "content", feeds two members of Message: `text` for the string form and `blocks` for
// the list form.
constexpr sj::Field kMessageFields[] = {{"role"}, {"content"}};

sj::Status read_json(sj::Reader& r, Message& out) {
  return r.read_record({"struct Message", kMessageFields}, [&](sj::Reader& r, std::size_t f) {
    if (f == 0) return r.read(out.role);
    // The forms are tried in index order and the first that fits wins, so the string is tried
    // before the list. The forms start with different JSON types, so no input fits both. The name
    // and the count of 2 must agree with what the callback handles.
    return r.read_untagged("Content", 2, [&](sj::Reader& v, std::size_t form) {
      return form == 0 ? v.read(out.text) : v.read(out.blocks);
    });
  });
}

}  // namespace

// The content is parsed as a whole before a form is tried, so broken syntax such as [1,} keeps its
// own error and position. When the syntax is good but no form fits, the causes inside the forms,
// such as a missing or repeated `type`, are replaced by one text. Its column is the one just after
// the value: null ends at column 29 and the error says 30.
TEST(StrictJsonRecords, UntaggedUnionTakesTheFirstFittingForm) {
  const Case cases[] = {
      {"{\"role\":\"user\",\"content\":\"hi\"}", "ok"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"x\":{}}]}", "ok"},
      {"{\"role\":\"user\",\"content\":[]}", "ok"},
      // The union's text replaces the form errors, placed after the value like the enclosing
      // record places any error of an already parsed value.
      {"{\"role\":\"user\",\"content\":null}",
       "data did not match any variant of untagged enum Content at line 1 column 30"},
      {"{\"content\":5 ,\"role\":\"x\"}",
       "data did not match any variant of untagged enum Content at line 1 column 13"},
      {"{\"role\":\"u\",\"content\":[{\"text\":\"a\"}]}",
       "data did not match any variant of untagged enum Content at line 1 column 37"},
      {"{\"role\":\"u\",\"content\":[{\"type\":\"a\",\"type\":\"a\"}]}",
       "data did not match any variant of untagged enum Content at line 1 column 48"},
      {"{\"role\":\"u\",\"content\":[1,}", "expected value at line 1 column 26"},
      {"{\"role\":\"u\"}", "missing field `content` at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Message>(c.input), c.message) << c.input;
  // Shows that the second form really fills `blocks` after the first form has refused the value.
  auto m = sj::parse<Message>("{\"role\":\"u\",\"content\":[{\"type\":\"t\",\"text\":\"x\"}]}");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->blocks.size(), 1u);
  EXPECT_EQ(m->blocks[0].text, "x");
  // At the top level there is no enclosing record to place it.
  sj::Reader top("null");
  // Only an enclosing record adds a position to this error, so a direct call yields the bare text.
  auto s = top.read_untagged("Content", 1, [](sj::Reader& v, std::size_t) {
    std::string t;
    return v.read(t);
  });
  EXPECT_EQ(s.error().message(), "data did not match any variant of untagged enum Content");
}

// Errors about the kept members of a tagged union have no position, and the enclosing record
// supplies one: the column just after the union's value. Here the union ends at column 25, so both
// inputs say 26, whether a brace or a space follows. An unknown variant is found while reading the
// text and keeps its own column, 18.
TEST(StrictJsonRecords, TaggedUnionInsideARecordGetsTheRecordsPosition) {
  constexpr sj::Field fields[] = {{"req"}, {"n", sj::Presence::optional}};
  auto read = [&](std::string_view text) {
    sj::Reader r(text);
    std::string session;
    std::optional<int> n;
    auto s = r.read_record({"struct Envelope", fields}, [&](sj::Reader& r, std::size_t f) {
      if (f == 1) return r.read(n);
      // The index is ignored because the inputs either name "terminate" or fail before the
      // callback is reached.
      return r.read_tagged(
          "op", kOps, "internally tagged enum DaemonRequest", [&](sj::Reader& m, std::size_t) {
            return m.read_record({"struct variant DaemonRequest::Terminate", kTerminate},
                                 [&](sj::Reader& r, std::size_t) { return r.read(session); });
          });
    });
    return s ? "ok " + session : s.error().message();
  };
  EXPECT_EQ(read("{\"req\":{\"op\":\"terminate\",\"session_id\":\"s\"}}"), "ok s");
  EXPECT_EQ(read("{\"req\":{\"op\":\"terminate\"}}"),
            "missing field `session_id` at line 1 column 26");
  EXPECT_EQ(read("{\"req\":{\"op\":\"terminate\"} , \"n\":1}"),
            "missing field `session_id` at line 1 column 26");
  EXPECT_EQ(read("{\"req\":{\"op\":\"zap\"}}"),
            "unknown variant `zap`, expected one of `terminate`, `adopt_kill`, `metrics` at line 1 "
            "column 18");
}
