// Syntax errors and untyped documents: exact texts and positions, limits, hostile input.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"

namespace sj = strict_json;

namespace {

// Returns the message on failure and "ok: " plus the document written back as text on success, so
// one string comparison serves both the error tables and the value tables.
std::string parse_error(std::string_view text, sj::Options options = {}) {
  auto doc = sj::parse_document(text, options);
  if (doc) return "ok: " + sj::to_text(*doc);
  return doc.error().message();
}

struct Case {
  std::string input;
  std::string message;
};

}  // namespace

TEST(StrictJsonSyntax, ErrorTextsAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // > U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},          // truncated
      {"\xff", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // a BOM is the caller's to drop
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.input), c.message) << "input: " << c.input;
  }
}

// The error sits on the second line, where two spaces, the key, the colon and a space put the
// opening bracket at column 8 and the closing one at 11. text() and without_position() both leave
// the position out.
TEST(StrictJsonSyntax, ErrorCarriesKindLineColumnAndBareText) {
  auto doc = sj::parse_document("{\n  \"a\": [1,]\n}");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), sj::ErrorKind::trailing_comma);
  EXPECT_EQ(doc.error().text(), "trailing comma");
  EXPECT_EQ(doc.error().line(), 2u);
  EXPECT_EQ(doc.error().column(), 11u);
  EXPECT_EQ(doc.error().without_position().message(), "trailing comma");
}

TEST(StrictJsonSyntax, ValidDocumentsKeepValuesAndOrder) {
  const Case cases[] = {
      {" {\"b\":1,\"a\":[true,false,null],\"c\":{}} \r\n\t",
       "ok: {\"b\":1,\"a\":[true,false,null],\"c\":{}}"},
      {"1", "ok: 1"},
      {"1.0", "ok: 1.0"},
      {"-0", "ok: -0.0"},  // serde reads -0 as a float
      {"-5", "ok: -5"},
      {"1e2", "ok: 100.0"},
      {"1E-2", "ok: 0.01"},
      {"1e-400", "ok: 0.0"},
      {"18446744073709551615", "ok: 18446744073709551615"},
      {"18446744073709551616", "ok: 1.8446744073709552e19"},
      {"-9223372036854775808", "ok: -9223372036854775808"},
      {"-9223372036854775809", "ok: -9.223372036854776e18"},
      {"\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
       "ok: \"\xc3\xa9\xf0\x9f\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\\u0000\"", "ok: \"\\u0000\""},
      {"\"\xe2\x82\xac\"", "ok: \"\xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.input), c.message) << "input: " << c.input;
  }
}

// The spelling decides the type, not the value: 1e0 equals 1 but is stored as floating point
// because of its exponent.
TEST(StrictJsonSyntax, IntegersAndFloatsStayApart) {
  auto doc = sj::parse_document("[1, 1.0, -1, 1e0]");
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)[0].is_number_unsigned());
  EXPECT_TRUE((*doc)[1].is_number_float());
  EXPECT_TRUE((*doc)[2].is_number_integer());
  EXPECT_TRUE((*doc)[3].is_number_float());
}

// A repeated key overwrites the value but keeps its original place. The check is run on a small
// object and on a large one, since both ways of looking up keys must agree.
TEST(StrictJsonSyntax, RepeatedKeyKeepsLastValueInFirstPlace) {
  EXPECT_EQ(parse_error("{\"a\":1,\"b\":2,\"a\":3}"), "ok: {\"a\":3,\"b\":2}");
  // Past the size where lookups switch to an index.
  std::string text = "{";
  // Each entry ends with a comma, so the text appended next can continue the object directly. Keys
  // k0 to k39 give 40 members; k3 and k39 are then repeated and "new" is added, which makes 41.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\",\"k39\":null,\"new\":1}";
  auto doc = sj::parse_document(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 41u);
  auto it = std::next(doc->begin(), 3);
  EXPECT_EQ(it.key(), "k3");
  EXPECT_EQ(it.value(), "again");
  EXPECT_TRUE((*doc)["k39"].is_null());
  EXPECT_EQ(std::prev(doc->end()).key(), "new");
}

// With default options 127 levels pass and the 128th opening bracket fails.
TEST(StrictJsonSyntax, NestingBudget) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(sj::parse_document(nested(127)));
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  sj::Options few{.max_depth = 3};
  EXPECT_TRUE(sj::parse_document(nested(3), few));
  EXPECT_EQ(parse_error(nested(4), few), "recursion limit exceeded at line 1 column 4");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  // Each level is five bytes long, so the 128th brace is at 127 * 5 + 1 = 636. The objects are
  // never closed, which shows that the depth error comes before the end of input is reached.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(StrictJsonSyntax, HostileDepthAndSizeGiveErrorsNotCrashes) {
  const std::size_t deep = 100000;
  EXPECT_EQ(sj::parse_document(std::string(deep, '[')).error().kind(),
            sj::ErrorKind::recursion_limit_exceeded);
  EXPECT_EQ(sj::parse_document(std::string(deep, '[') + std::string(deep, ']')).error().kind(),
            sj::ErrorKind::recursion_limit_exceeded);
  // Even an absurd budget cannot make the reader recurse without bound.
  sj::Options huge{.max_depth = 1u << 30};
  // Only failure is required here, not a particular error kind.
  EXPECT_FALSE(sj::parse_document(std::string(deep, '[') + std::string(deep, ']'), huge));
  EXPECT_EQ(parse_error(std::string(100000, '9')), "number out of range at line 1 column 100000");
  // Excess digits in a fraction are rounded to the nearest double, while the 100000 nines above
  // exceed its range and are an error.
  EXPECT_EQ(parse_error("0." + std::string(100000, '1')), "ok: 0.1111111111111111");
}

// The document is an object, so its last byte is the brace that completes it and no shorter prefix
// can be valid. A bare number would not do: 12 cut to 1 still parses.
TEST(StrictJsonSyntax, EveryTruncationOfADocumentIsAnError) {
  const std::string full =
      "{\"id\":\"s-1\",\"n\":[1,-2,3.5e-3,true,false,null],\"o\":{\"k\":\"\\u00e9\\n\"},\"z\":{}}";
  ASSERT_TRUE(sj::parse_document(full));
  for (std::size_t len = 0; len < full.size(); ++len) {
    auto doc = sj::parse_document(std::string_view(full).substr(0, len));
    EXPECT_FALSE(doc) << "prefix of " << len << " bytes parsed";
  }
  // Every single-byte corruption either parses or fails cleanly.
  for (std::size_t i = 0; i < full.size(); ++i) {
    // Covers bytes that open, close or separate something, a NUL, and two bytes that cannot stand
    // alone in UTF-8.
    for (char c : {'\0', '"', '\\', '{', ']', '\xff', '\x80', ','}) {
      std::string bad = full;
      bad[i] = c;
      auto doc = sj::parse_document(bad);
      // Success is allowed, since a replaced byte may leave valid JSON, or may equal the byte it
      // replaces. What is required is that a failure comes with a text.
      if (!doc) {
        EXPECT_FALSE(doc.error().text().empty());
      }
    }
  }
}
