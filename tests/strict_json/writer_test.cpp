// Output spacing, escaping, float texts, and the member removal rule of ordered documents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"
#include "strict_json/writer.hpp"

namespace sj = strict_json;

namespace {

// Pins the exact text made by Writer, to_text, quoted and format_f64, and the order of members
// after remove_member and set_member. Item is a user type for the writer: value() on a vector of
// them calls write_json for each element, which drives the same writer again. Texts are compared
// byte for byte, so a changed member order, indent or escape spelling fails a test.
struct Item {
  std::string name;
  std::optional<std::uint16_t> port;
  std::vector<std::string> args;
};

// The writer's templates find this overload by argument-dependent lookup, so it has to stay in a
// namespace associated with its arguments, here Item's. The order of the field calls is the order
// in the output.
void write_json(sj::Writer& w, const Item& item) {
  w.begin_object();
  w.field("name", item.name);
  // An empty optional keeps its key and is written as null; field_if is the call that drops the
  // member.
  w.field("port", item.port);
  w.field("args", item.args);
  w.end_object();
}

}  // namespace

TEST(StrictJsonWriter, CompactAndPrettySpacing) {
  // The second item covers the two empty cases: no port gives null, no args gives [].
  const std::vector<Item> items = {{"a", 80, {"x", "y"}}, {"b", std::nullopt, {}}};
  sj::Writer compact;
  compact.value(items);
  EXPECT_EQ(compact.str(),
            "[{\"name\":\"a\",\"port\":80,\"args\":[\"x\",\"y\"]},"
            "{\"name\":\"b\",\"port\":null,\"args\":[]}]");
  // Pretty style indents two spaces per level and puts a space after the colon, but an empty
  // container stays on one line as [] or {}.
  sj::Writer pretty(sj::Style::pretty);
  pretty.value(items);
  EXPECT_EQ(pretty.str(),
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"port\": 80,\n"
            "    \"args\": [\n"
            "      \"x\",\n"
            "      \"y\"\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b\",\n"
            "    \"port\": null,\n"
            "    \"args\": []\n"
            "  }\n"
            "]");
  sj::Writer empty(sj::Style::pretty);
  empty.begin_object();
  empty.field("o", nlohmann::ordered_json::object());
  empty.end_object();
  EXPECT_EQ(empty.str(), "{\n  \"o\": {}\n}");
  EXPECT_EQ(sj::to_text(nlohmann::ordered_json::object(), sj::Style::pretty), "{}");
  EXPECT_EQ(sj::to_text(nlohmann::ordered_json::array(), sj::Style::pretty), "[]");
}

TEST(StrictJsonWriter, StringEscapes) {
  EXPECT_EQ(sj::quoted("a\"b\\c\nd\re\tf\bg\fh"), "\"a\\\"b\\\\c\\nd\\re\\tf\\bg\\fh\"");
  EXPECT_EQ(sj::quoted(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty.
  EXPECT_EQ(sj::quoted(std::string("\0", 1)), "\"\\u0000\"");
  // Neither the slash nor multi-byte UTF-8 is escaped; the bytes are copied through.
  EXPECT_EQ(sj::quoted("/path/\xc3\xa9\xf0\x9f\x98\x80"), "\"/path/\xc3\xa9\xf0\x9f\x98\x80\"");
  sj::Writer w;
  w.begin_object();
  // Keys take the same escaping as values.
  w.key("k\"ey");
  w.value("v");
  w.end_object();
  EXPECT_EQ(w.str(), "{\"k\\\"ey\":\"v\"}");
}

TEST(StrictJsonWriter, FloatTexts) {
  // Whole numbers keep a ".0" so that they read back as floats, and -0.0 keeps its sign. The rows
  // fix where exponents begin: 1e15 is written out but 1e16 is not, 1e-5 is written out but 1e-6
  // is not. NaN and infinity have no JSON form and become null.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e21, "1e21"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(sj::format_f64(v), text) << text;
  // Integers and floats stay apart through parsing: 1 prints as 1, while 1.0 and 2.5e3 print as
  // 1.0 and 2500.0.
  EXPECT_EQ(sj::to_text(nlohmann::ordered_json::parse("[1, 1.0, -3, 2.5e3]")), "[1,1.0,-3,2500.0]");
}

TEST(StrictJsonWriter, DocumentsRoundTrip) {
  // Already in compact form, so output can be compared with input. It holds keys out of
  // alphabetical order, an empty key, and 2^64-1, which neither a signed 64-bit integer nor a
  // double can hold exactly.
  const std::string text =
      "{\"z\":1,\"a\":[true,null,{\"\":\"\\u0001\"}],\"n\":-12,\"f\":0.5,\"big\":"
      "18446744073709551615,\"s\":\"\\\"\xc3\xa9\"}";
  auto doc = sj::parse_document(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(sj::to_text(*doc), text);
  auto again = sj::parse_document(sj::to_text(*doc, sj::Style::pretty));
  ASSERT_TRUE(again);
  EXPECT_EQ(sj::to_text(*again), text);
}

TEST(StrictJsonDocument, RemovalMovesTheLastMemberIntoTheGap) {
  auto doc = sj::parse_document("{\"a\":1,\"b\":2,\"c\":3,\"d\":4}").value();
  // d, the last member, takes b's slot, so c now comes last.
  EXPECT_TRUE(sj::remove_member(doc, "b"));
  EXPECT_EQ(sj::to_text(doc), "{\"a\":1,\"d\":4,\"c\":3}");
  EXPECT_TRUE(sj::remove_member(doc, "c"));  // the last member: nothing moves
  EXPECT_EQ(sj::to_text(doc), "{\"a\":1,\"d\":4}");
  EXPECT_FALSE(sj::remove_member(doc, "zz"));
  EXPECT_TRUE(sj::remove_member(doc, "a"));
  EXPECT_TRUE(sj::remove_member(doc, "d"));
  EXPECT_EQ(sj::to_text(doc), "{}");
  EXPECT_FALSE(sj::remove_member(doc, "a"));
  nlohmann::ordered_json not_object = nlohmann::ordered_json::array({1});
  // A value that is not an object gives false.
  EXPECT_FALSE(sj::remove_member(not_object, "a"));

  // Removing several members in turn, as a schema clean-up does.
  auto schema = sj::parse_document(
                    "{\"$schema\":\"x\",\"type\":\"object\",\"cache_control\":{},\"properties\":{},"
                    "\"defer_loading\":true,\"required\":[]}")
                    .value();
  // Each removal pulls the current last member forward: required replaces $schema, then
  // defer_loading replaces cache_control, then properties replaces defer_loading. That leaves
  // required, type, properties.
  for (const char* key : {"$schema", "cache_control", "defer_loading"}) {
    sj::remove_member(schema, key);
  }
  EXPECT_EQ(sj::to_text(schema), "{\"required\":[],\"type\":\"object\",\"properties\":{}}");
  // Lookups still work on the rebuilt object.
  EXPECT_EQ(schema["type"], "object");
  // Setting a present key changes its value in place; a new key goes to the end.
  sj::set_member(schema, "type", "string");
  sj::set_member(schema, "new", 1);
  EXPECT_EQ(sj::to_text(schema),
            "{\"required\":[],\"type\":\"string\",\"properties\":{},\"new\":1}");
}

TEST(StrictJsonWriter, OptionalMembersCanBeLeftOut) {
  sj::Writer w;
  w.begin_object();
  // Skipping the first member must leave no comma behind: safe then opens the object.
  w.field_if("model", std::optional<std::string>{});
  w.field("safe", false);
  w.field_if("harness", std::optional<std::string>{"claude"});
  w.end_object();
  EXPECT_EQ(w.str(), "{\"safe\":false,\"harness\":\"claude\"}");
}

TEST(StrictJsonDocument, Utf8ErrorsAreWordedLikeTheDecoder) {
  // An empty text means valid input. "Incomplete" is for input that ends inside a sequence that
  // was right so far; otherwise the count is the bytes accepted before the one that broke it, so
  // e2 82 x gives 2, while ed a0 gives 1 because a0 may not follow ed.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", ""},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(sj::utf8_error(bytes).value_or(""), text) << bytes;
  }
}
