// The Responses records: the request's key order and left-out members, the input items read
// from a compaction answer and written again, the tool schema normalisation.
#include "gateway/messages_api/responses.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway/messages_api/tool_schema.hpp"
#include "strict_json/document.hpp"

namespace dorv::messages_api {
namespace {

// Comparing text and not values makes the order of members part of what the tests check.
std::string text(const Json& v) {
  return strict_json::to_text(v);
}

// Five members are written even when nothing but the model was set: model, input, stream, store
// and include. The optional ones disappear completely and are not written as null.
TEST(ResponsesRequestWriter, KeysInOrderAndAbsentOnesLeftOut) {
  ResponsesRequest bare;
  bare.model = "m";
  EXPECT_EQ(text(to_json(bare)),
            R"({"model":"m","input":[],"stream":false,"store":false,"include":[]})");

  ResponsesRequest full;
  full.model = "gpt";
  // The braces go from the outside in: the item holds a message, the message a role and a list of
  // parts, and the part an input text. The writer turns the chosen alternatives into the `message`
  // and `input_text` tags.
  full.input.push_back(InputItem{MessageItem{"user", {ContentPart{InputText{"hi"}}}}});
  full.stream = true;
  full.include = {"reasoning.encrypted_content"};
  full.instructions = "be brief";
  ResponsesTool tool;
  tool.name = "Read";
  // The keys are out of alphabetical order at both levels, so a writer that sorted them would fail
  // the comparison below.
  tool.parameters = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  full.tools = std::vector<ResponsesTool>{tool};
  full.tool_choice = ResponsesToolChoice{std::string("required")};
  // An explicit false must still be written. Whether the member appears depends on it being set,
  // not on its value.
  full.parallel_tool_calls = false;
  full.reasoning = Reasoning{"high"};
  full.prompt_cache_key = "k";
  full.service_tier = "priority";
  EXPECT_EQ(text(to_json(full)),
            R"({"model":"gpt","input":[{"type":"message","role":"user","content":[)"
            R"({"type":"input_text","text":"hi"}]}],"stream":true,"store":false,)"
            R"("include":["reasoning.encrypted_content"],"instructions":"be brief",)"
            R"("tools":[{"type":"function","name":"Read","parameters":{"z":1,"a":{"y":2,"b":3}},)"
            R"("strict":false}],"tool_choice":"required","parallel_tool_calls":false,)"
            R"("reasoning":{"effort":"high"},"prompt_cache_key":"k","service_tier":"priority"})");

  // An empty list is present and is written as `[]`; only an unset optional is left out.
  full.tools = std::vector<ResponsesTool>{};
  // The tool choice has two forms: a word is written as a plain string, as above, and a named
  // choice as an object.
  full.tool_choice = ResponsesToolChoice{NamedToolChoice{"function", "Read"}};
  Json j = to_json(full);
  EXPECT_EQ(text(j["tools"]), "[]");
  EXPECT_EQ(text(j["tool_choice"]), R"({"type":"function","name":"Read"})");
}

TEST(ResponsesTool, WrittenWithDescriptionOnlyWhenGiven) {
  ResponsesTool tool;
  tool.name = "t";
  // Starting from no schema gives the default object with empty properties, unlike a tool whose
  // parameters were never set, which is written with `{}`.
  tool.parameters = normalize_tool_schema(std::nullopt);
  EXPECT_EQ(write_responses_tool(tool),
            R"({"type":"function","name":"t","parameters":{"type":"object","properties":{}},)"
            R"("strict":false})");
  // Parameters never given are an object without members.
  EXPECT_EQ(write_responses_tool(ResponsesTool{}),
            R"({"type":"function","name":"","parameters":{},"strict":false})");
  // An empty description counts as given, so it is written, between name and parameters.
  tool.description = "";
  EXPECT_EQ(write_responses_tool(tool),
            R"({"type":"function","name":"t","description":"","parameters":{"type":"object",)"
            R"("properties":{}},"strict":false})");
}

// An absent input and a JSON value that is not an object both lead to the default schema. An
// object is edited instead: it gets a type if it has none, and empty properties if its type is
// exactly `object`.
TEST(ToolSchema, Normalisation) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  const std::string dflt = R"({"type":"object","properties":{}})";
  // Removing a member moves the last one into its place. With `$schema`, type, properties and
  // required, dropping the first puts required in front: required, type, properties. A removed
  // member that was already last moves nothing. Only the top level is stripped, so a `$schema`
  // inside a property stays. `OBJECT` and a list of types are not the exact word, so no properties
  // are added to them.
  const Case cases[] = {
      {std::nullopt, dflt},
      {R"("object")", dflt},
      {"1", dflt},
      {"[1]", dflt},
      {"{}", dflt},
      {R"({"type":"object"})", dflt},
      {R"({"properties":{"a":{"type":"string"}}})",
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {R"({"$schema":"s","type":"object","properties":{"a":{}},"required":["a"]})",
       R"({"required":["a"],"type":"object","properties":{"a":{}}})"},
      {R"({"type":"object","properties":{},"cache_control":{"type":"ephemeral"}})",
       R"({"type":"object","properties":{}})"},
      {R"({"cache_control":{"type":"ephemeral"},"defer_loading":true})", dflt},
      {R"({"type":"array","items":{"type":"string"}})",
       R"({"type":"array","items":{"type":"string"}})"},
      {R"({"type":"OBJECT"})", R"({"type":"OBJECT"})"},
      {R"({"type":["object","null"]})", R"({"type":["object","null"]})"},
      {R"({"type":"object","properties":{"a":{"$schema":"s"}}})",
       R"({"type":"object","properties":{"a":{"$schema":"s"}}})"},
  };
  for (const auto& c : cases) {
    std::optional<Json> in;
    if (c.in) in = Json::parse(*c.in);
    // Kept to show that normalising works on its own copy: the caller's schema must be the same
    // afterwards, including the members that were stripped from the result.
    const std::optional<Json> before = in;
    EXPECT_EQ(text(normalize_tool_schema(in)), c.out) << c.in.value_or("(absent)");
    EXPECT_EQ(in, before);
  }
}

// A successful read is written out again, so one string covers both directions: a field lost in
// reading or in writing shows up as a difference. Failures give the message with its position,
// where there is one.
std::string item_outcome(std::string_view item) {
  auto r = strict_json::parse<InputItem>(item);
  if (!r) return r.error().message();
  return text(to_json(*r));
}

// The items come back from a compaction answer and are sent again, so the table shows what
// survives the round trip and what is dropped.
TEST(InputItems, ReadAndWrittenAgain) {
  struct Case {
    std::string in;
    std::string out;  // the item written again, or the error
  };
  // The tag is written first wherever it stood. Unknown members such as status are dropped, except
  // in a compaction item, which keeps them in their order after encrypted_content; that item has
  // no array form. Reasoning summaries are kept as raw values, even a null entry. Content parts
  // accept the numeric tags 0 to 2, but items accept no number. Errors in finding the tag carry a
  // position, while errors in the fields read after it do not.
  const Case cases[] = {
      {R"({"role":"user","type":"message","content":[]})",
       R"({"type":"message","role":"user","content":[]})"},
      {R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a","x":1},)"
       R"({"type":1,"image_url":"data:x"}]})",
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},)"
       R"({"type":"input_image","image_url":"data:x"}]})"},
      {R"({"type":"function_call","call_id":"c","name":"n","arguments":"{}","status":"done"})",
       R"({"type":"function_call","call_id":"c","name":"n","arguments":"{}"})"},
      {R"({"type":"function_call_output","call_id":"c","output":""})",
       R"({"type":"function_call_output","call_id":"c","output":""})"},
      {R"({"type":"function_call_output","call_id":"c","output":[]})",
       R"({"type":"function_call_output","call_id":"c","output":[]})"},
      {R"({"type":"reasoning","summary":[],"encrypted_content":"e"})",
       R"({"type":"reasoning","summary":[],"encrypted_content":"e"})"},
      {R"({"first":{"b":1,"a":2},"type":"compaction","encrypted_content":"e","second":[3]})",
       R"({"type":"compaction","encrypted_content":"e","first":{"b":1,"a":2},"second":[3]})"},
      {R"({"encrypted_content":"e","type":"compaction"})",
       R"({"type":"compaction","encrypted_content":"e"})"},
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"t"},null],)"
       R"("encrypted_content":"e"})",
       R"({"type":"reasoning","summary":[{"type":"summary_text","text":"t"},null],)"
       R"("encrypted_content":"e"})"},
      {R"({"type":"reasoning","summary":{},"encrypted_content":"e"})",
       "invalid type: map, expected a sequence"},
      {R"(["function_call","c","n","{}"])",
       R"({"type":"function_call","call_id":"c","name":"n","arguments":"{}"})"},
      {R"({"type":"message","role":"user","content":"hi"})",
       "invalid type: string \"hi\", expected a sequence"},
      {R"({"type":"reasoning","encrypted_content":"e"})", "missing field `summary`"},
      {R"({"type":"reasoning","summary":[]})", "missing field `encrypted_content`"},
      {R"({"type":"compaction","x":1})", "missing field `encrypted_content`"},
      {R"({"type":"Message","role":"user","content":[]})",
       "unknown variant `Message`, expected one of `message`, `function_call`, "
       "`function_call_output`, `reasoning`, `compaction` at line 1 column 17"},
      {R"({"role":"user"})", "missing field `type` at line 1 column 15"},
      {R"({"type":"message","type":"message"})", "duplicate field `type` at line 1 column 24"},
      {R"({"type":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum InputItem at line 1 column 1"},
      {R"({"type":"function_call_output","call_id":"c","output":5})",
       "data did not match any variant of untagged enum FunctionCallOutput"},
      {R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":{"url":"u"}}]})",
       "invalid type: map, expected a string"},
      {R"({"type":"message","role":"user","content":[{"type":3,"text":"t"}]})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"message","role":"user","content":[{"type":"text","text":"t"}]})",
       "unknown variant `text`, expected one of `input_text`, `input_image`, `output_text`"},
      {R"({"type":"message","role":"user","content":["t"]})",
       "invalid type: string \"t\", expected internally tagged enum ContentPart"},
      {R"({"type":"message","role":"user","content":[{"type":"input_text"}]})",
       "missing field `text`"},
      {R"(["message","user"])",
       "invalid length 1, expected struct variant InputItem::Message with 2 elements"},
      {R"(["compaction","e"])",
       "invalid type: sequence, expected struct variant InputItem::Compaction"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_outcome(c.in), c.out) << c.in;
}

// The output list is required but may be empty, and other members such as usage are ignored. A
// null list is a type error and is not taken as an empty one.
TEST(CompactAndErrorRecords, Reading) {
  auto empty = parse_compact_response(R"({"output":[],"usage":{"x":1}})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->output.empty());
  auto missing = parse_compact_response(R"({"id":"x"})");
  ASSERT_FALSE(missing);
  // Column 10 is the closing brace: a missing member is only known once the object has ended.
  EXPECT_EQ(missing.error().message(), "missing field `output` at line 1 column 10");
  auto null_output = parse_compact_response(R"({"output":null})");
  ASSERT_FALSE(null_output);
  EXPECT_EQ(null_output.error().text(), "invalid type: null, expected a sequence");

  // Both members of the error record are optional and extra ones are ignored, so an empty object
  // is still a successful read with nothing in it.
  auto code = read_api_error(Json::parse(R"({"code":"not_found","extra":1})"));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, "not_found");
  EXPECT_FALSE(code->message);
  auto none = read_api_error(Json::object());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->code || none->message);
  // A code of the wrong type fails the whole read instead of being treated as absent. The value
  // was parsed beforehand, so the message has no line and column.
  auto number = read_api_error(Json::parse(R"({"code":404})"));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "invalid type: integer `404`, expected a string");
}

}  // namespace
}  // namespace dorv::messages_api
