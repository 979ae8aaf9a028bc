// The Messages request reader: defaults, exact error texts with their positions, the array
// form, the content unions and the blocks inside them.
#include "gateway/messages_api/messages_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "strict_json/document.hpp"

namespace dorv::messages_api {
namespace {

using K = ContentBlock::Kind;

// Folds success and failure into one string so a table can compare either. Success says nothing
// about the values read; tests that need those call the parser themselves.
std::string outcome(std::string_view body) {
  auto r = parse_messages_request(body);
  return r ? std::string("ok") : r.error().message();
}

// A request with one user message whose content is `content`.
std::string with_content(std::string_view content) {
  // The text before the content is 38 characters long, so the content starts at column 39. With
  // `null` in columns 39 to 42, the union's error is expected at column 43, the brace that closes
  // the message. Changing this wrapper shifts the columns in the tables that use it.
  return R"({"messages":[{"role":"user","content":)" + std::string(content) + "}]}";
}

// Even messages may be missing: the result is an empty list, not an error. The other members
// checked here read as absent, apart from stream, which reads as false.
TEST(MessagesRequest, EmptyObjectTakesTheDefaults) {
  auto r = parse_messages_request("{}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->model);
  EXPECT_TRUE(r->messages.empty());
  EXPECT_FALSE(r->stream);
  EXPECT_FALSE(r->system || r->tools || r->tool_choice || r->thinking || r->output_config);
}

// The texts are compared whole, so wording and position are both part of the contract. For a wrong
// scalar the column is the last character of the token: in the first case `null` fills columns 14
// to 17, and 17 is reported. A missing field is reported at the closing brace of its object, a
// duplicate at the end of the second key.
TEST(MessagesRequest, ErrorTexts) {
  struct Case {
    std::string body;
    std::string message;
  };
  // 37 characters come before the first bracket, so column 162 is the 125th bracket. With the
  // request object, the tools array and the tool object above it, that is level 128, the first one
  // refused.
  const std::string deep = R"({"tools":[{"name":"t","input_schema":)" + std::string(200, '[') +
                           std::string(200, ']') + "}]}";
  // Two pairs are easy to confuse. `1024.0` is an invalid type because it is a floating point
  // number, while 9223372036854775808 is an invalid value because it is an integer one above the
  // i64 maximum. In the array form, five elements are given yet the reported length is 6, so that
  // number is not simply the count of elements present.
  const Case cases[] = {
      {R"({"messages": null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"stream": null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"tool_choice": "auto"})",
       "invalid type: string \"auto\", expected struct ToolChoice at line 1 column 22"},
      {R"({"tool_choice": {"type": "tool", "name": "x", "disable_parallel_tool_use": null}})",
       "invalid type: null, expected a boolean at line 1 column 79"},
      {R"({"thinking": {"type": "enabled", "budget_tokens": 1024.0}})",
       "invalid type: floating point `1024.0`, expected i64 at line 1 column 56"},
      {R"({"thinking": {"type": "enabled", "budget_tokens": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 69"},
      {R"({"thinking": {"budget_tokens": 1024}})", "missing field `type` at line 1 column 36"},
      {R"({"system": [{"text": "a"}]})",
       "data did not match any variant of untagged enum SystemPrompt at line 1 column 27"},
      {R"({"system": {"type": "text", "text": "a"}})",
       "data did not match any variant of untagged enum SystemPrompt at line 1 column 41"},
      {with_content("null"),
       "data did not match any variant of untagged enum Content at line 1 column 43"},
      {with_content(R"({"type":"text","text":"a"})"),
       "data did not match any variant of untagged enum Content at line 1 column 65"},
      {with_content(R"([{"type":"text","text":"a"},{"text":"b"}])"),
       "data did not match any variant of untagged enum Content at line 1 column 80"},
      {R"({"messages":[{"role":"user"}]})", "missing field `content` at line 1 column 28"},
      {R"({"model": "a", "model": "b"})", "duplicate field `model` at line 1 column 22"},
      {"{\"model\": \"x\"} {}", "trailing characters at line 1 column 16"},
      {deep, "recursion limit exceeded at line 1 column 162"},
      {R"(["m", [], null, null, null])",
       "invalid length 6, expected struct MessagesRequest with 8 elements at line 1 column 27"},
      {R"({"output_config": []})",
       "invalid length 0, expected struct OutputConfig with 1 element at line 1 column 20"},
      {R"({"tools": [{"description": "d"}]})", "missing field `name` at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.message) << c.body;
}

TEST(MessagesRequest, NestingStopsAtTheReadersDepth) {
  // The request object is the first level; 127 levels read, the 128th is refused.
  auto nested = [](int levels) {
    // Three levels are already taken by the request object, the tools array and the tool object,
    // hence the subtraction: 127 levels need 124 brackets and 128 need 125. The argument must be
    // at least 3, or the count would go negative.
    return R"({"tools":[{"name":"t","input_schema":)" + std::string(levels - 3, '[') +
           std::string(levels - 3, ']') + "}]}";
  };
  EXPECT_EQ(outcome(nested(127)), "ok");
  // Only the phrase is searched for, because the exact position is already pinned by the error
  // table.
  EXPECT_NE(outcome(nested(128)).find("recursion limit exceeded"), std::string::npos);
}

TEST(MessagesRequest, MembersAndForms) {
  // A repeated max_tokens is accepted here, though a repeated model is an error. The raw string
  // ends in a newline and spaces, so white space after the closing brace must be accepted too.
  auto r = parse_messages_request(R"({
    "max_tokens": 1, "max_tokens": 2,
    "model": "claude-x",
    "system": [{"type": "text", "text": "a", "cache_control": {"type": "ephemeral"}},
               {"type": "text"}],
    "tools": [{"name": "a"}, {"name": "b", "input_schema": null},
              {"name": "c", "description": "", "input_schema": {"z": 1, "a": 2}},
              {"name": "d", "input_schema": "s"}],
    "tool_choice": {"type": "any"},
    "thinking": {"type": "enabled", "budget_tokens": -1},
    "output_config": {"effort": null},
    "messages": [{"role": "", "content": []}, {"role": "user", "content": "hi"}]
  }
  )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model, "claude-x");
  ASSERT_TRUE(r->system);
  // The string form and the block form of system exclude each other in the result: an array leaves
  // text unset and fills blocks.
  EXPECT_FALSE(r->system->text);
  ASSERT_EQ(r->system->blocks.size(), 2u);
  EXPECT_EQ(r->system->blocks[0].text, "a");
  // A system block may lack its text, unlike a text block in a message, where that is an error.
  EXPECT_FALSE(r->system->blocks[1].text);
  ASSERT_TRUE(r->tools);
  ASSERT_EQ(r->tools->size(), 4u);
  // A schema left out and a schema of null read the same, as absent, so later code cannot tell
  // them apart.
  EXPECT_FALSE((*r->tools)[0].input_schema);
  EXPECT_FALSE((*r->tools)[1].input_schema);
  // An empty description is kept as present, which is different from a tool that gave none.
  EXPECT_EQ((*r->tools)[2].description, "");
  // The dump has z before a, as in the body: the schema must keep the client's member order and
  // not be sorted.
  EXPECT_EQ((*r->tools)[2].input_schema->dump(), R"({"z":1,"a":2})");
  // The schema may be any JSON value at this stage, even a string; its shape is not checked while
  // reading.
  EXPECT_EQ((*r->tools)[3].input_schema->dump(), R"("s")");
  EXPECT_EQ(r->tool_choice->type, "any");
  EXPECT_FALSE(r->tool_choice->name);
  EXPECT_FALSE(r->tool_choice->disable_parallel_tool_use);
  // The reader checks the integer type and not the range, so a negative budget comes through
  // unchanged.
  EXPECT_EQ(r->thinking->budget_tokens, -1);
  EXPECT_FALSE(r->output_config->effort);
  ASSERT_EQ(r->messages.size(), 2u);
  // An empty role is accepted, so code that uses the role cannot assume that it is one of the
  // known words.
  EXPECT_EQ(r->messages[0].role, "");
  EXPECT_FALSE(r->messages[0].content.text);
  EXPECT_TRUE(r->messages[0].content.blocks.empty());
  EXPECT_EQ(r->messages[1].content.text, "hi");

  // An empty tools array stays present with no elements, while `null` further down reads as
  // absent. Code that tests the optional alone will treat the two differently.
  auto empty_tools = parse_messages_request(R"({"tools": [], "system": "be brief"})");
  ASSERT_TRUE(empty_tools);
  ASSERT_TRUE(empty_tools->tools);
  EXPECT_TRUE(empty_tools->tools->empty());
  EXPECT_EQ(empty_tools->system->text, "be brief");
  EXPECT_FALSE(parse_messages_request(R"({"tools": null})")->tools);

  // Values are matched by position, and null stands for an absent optional. The tool choice inside
  // is positional as well, and two values are enough for it: disable_parallel_tool_use is left out
  // and stays unset. Adding or moving a member of the request would change what this form means.
  auto positional =
      parse_messages_request(R"(["m", [], null, null, ["auto", null], false, null, null])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->tool_choice->type, "auto");
  EXPECT_FALSE(positional->tool_choice->disable_parallel_tool_use);
}

// The one block of a one-message request, or the error text.
std::string block_outcome(std::string_view block, ContentBlock* out = nullptr) {
  // The block is wrapped in an array because content takes a string or a list. A block that cannot
  // be read therefore gives the union's error for the whole content, not its own reason.
  auto r = parse_messages_request(with_content("[" + std::string(block) + "]"));
  if (!r) return r.error().message();
  // The output is written only on success and is replaced whole. After a failure it still holds
  // the earlier block, so callers assert on the outcome before they look at it.
  if (out) *out = r->messages[0].content.blocks.at(0);
  return "ok";
}

// Tag words are matched by exact case, so `Text` is an unknown word. Unknown words and the numbers
// 6 and 99 give the kind other instead of an error, and the members of such a block are not
// checked: server_tool_use passes with a numeric id. A number can also name a known kind, as 2
// does for tool_use, and then that kind's fields are needed.
TEST(ContentBlocks, KindsFromTagsAnywhereWordsAndNumbers) {
  struct Case {
    std::string block;
    K kind;
  };
  const Case cases[] = {
      {R"({"type":"text","text":"a","cache_control":{"type":"ephemeral"}})", K::text},
      {R"({"text":"a","type":"text"})", K::text},
      {R"({"type":"Text","text":"a"})", K::other},
      {R"({"type":"other"})", K::other},
      {R"({"type":"server_tool_use","id":5})", K::other},
      {R"({"type":2,"id":"i","name":"n"})", K::tool_use},
      {R"({"type":6})", K::other},
      {R"({"type":99,"x":1})", K::other},
      {R"({"type":"redacted_thinking","data":"zzz"})", K::redacted_thinking},
      {R"({"type":"thinking","thinking":"why","signature":"sig"})", K::thinking},
      {R"({"type":"image","source":{"type":"URL","url":"u"}})", K::image},
      {R"(["text","a"])", K::text},
  };
  for (const auto& c : cases) {
    // A new block for each case, so a kind left from the case before cannot make this one pass.
    ContentBlock b;
    ASSERT_EQ(block_outcome(c.block, &b), "ok") << c.block;
    EXPECT_EQ(b.kind, c.kind) << c.block;
  }
}

TEST(ContentBlocks, FieldsAndDefaults) {
  // One variable is reused throughout the test. Since a successful read replaces the whole block,
  // the later checks for absent members also show that nothing remains from the block read before.
  ContentBlock b;
  ASSERT_EQ(block_outcome(R"({"type":"tool_use","id":"i","name":"n"})", &b), "ok");
  EXPECT_FALSE(b.input);
  ASSERT_EQ(block_outcome(R"({"type":"tool_use","id":"i","name":"n","input":{"b":1,"a":[2]}})", &b),
            "ok");
  EXPECT_EQ(b.input->dump(), R"({"b":1,"a":[2]})");
  // The read just above filled input, so finding it absent now shows that null clears it and does
  // not become a JSON null value.
  ASSERT_EQ(block_outcome(R"({"type":"tool_use","id":"i","name":"n","input":null})", &b), "ok");
  EXPECT_FALSE(b.input);

  // Content left out and content of null are the same, and is_error falls back to false. An
  // is_error of null is refused instead, as the table of failing blocks shows.
  for (const char* plain : {R"({"type":"tool_result","tool_use_id":"t"})",
                            R"({"type":"tool_result","tool_use_id":"t","content":null})"}) {
    ASSERT_EQ(block_outcome(plain, &b), "ok") << plain;
    EXPECT_EQ(b.tool_use_id, "t");
    EXPECT_FALSE(b.content);
    EXPECT_FALSE(b.is_error);
  }
  ASSERT_EQ(block_outcome(R"({"type":"tool_result","tool_use_id":"t","is_error":true,)"
                          R"("content":[{"type":"text","text":"x"}]})",
                          &b),
            "ok");
  EXPECT_TRUE(b.is_error);
  ASSERT_TRUE(b.content);
  // The result's content is read into the same kind of block list as a message's content, so its
  // elements have the same fields.
  ASSERT_EQ(b.content->blocks.size(), 1u);
  EXPECT_EQ(b.content->blocks[0].text, "x");

  ASSERT_EQ(block_outcome(R"({"type":"thinking","thinking":"why","signature":"sig"})", &b), "ok");
  EXPECT_EQ(b.signature, "sig");
  // This block has no thinking text and is still accepted; a null signature reads as absent.
  ASSERT_EQ(block_outcome(R"({"type":"thinking","signature":null})", &b), "ok");
  EXPECT_FALSE(b.signature);

  // The media type and data are stored as given. `!!` is not valid base64 and still reads, so
  // decoding errors have to be handled where the data is used.
  ASSERT_EQ(block_outcome(R"({"type":"image","source":{"type":"base64","media_type":"x/y",)"
                          R"("data":"!!"}})",
                          &b),
            "ok");
  EXPECT_EQ(b.source.kind, ImageSource::Kind::base64);
  EXPECT_EQ(b.source.media_type, "x/y");
  EXPECT_EQ(b.source.data, "!!");
  // The source's tag may be a number too, here 1 for url, and the unknown member alt is ignored.
  ASSERT_EQ(block_outcome(R"({"type":"image","source":{"type":1,"url":"u","alt":"a"}})", &b), "ok");
  EXPECT_EQ(b.source.kind, ImageSource::Kind::url);
  EXPECT_EQ(b.source.url, "u");
  // The capital letter makes this an unknown source, so the media_type and data that `base64`
  // requires are not asked for.
  ASSERT_EQ(block_outcome(R"({"type":"image","source":{"type":"Base64"}})", &b), "ok");
  EXPECT_EQ(b.source.kind, ImageSource::Kind::other);
}

// A block that fails makes its message fail with the union's text; the block's own reason is
// what the block reader says when asked alone.
TEST(ContentBlocks, FailingBlocksAndTheirReasons) {
  // The reasons are those of the block reader alone; the message reader hides them behind the
  // union's text, which is why both are checked for the same block.
  struct Case {
    std::string block;
    std::string reason;  // read alone, without its position
  };
  // Lengths in the array form do not count the tag: `["text"]` has length 0 and `["text","a","b"]`
  // has length 2. A negative tag is an error although large unknown numbers are not. A bad block
  // inside a tool_result is hidden once more, by the error of ToolResultContent, so its own reason
  // does not appear even when the outer block is read alone.
  const Case cases[] = {
      {R"({"text":"a"})", "missing field `type`"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"type":"text","type":"text","text":"a"})", "duplicate field `type`"},
      {R"({"type":-1})", "invalid value: integer `-1`, expected variant identifier"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":"tool_result","tool_use_id":"t","is_error":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"tool_result","tool_use_id":"t","content":5})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text"}]})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"image","source":null})",
       "invalid type: null, expected internally tagged enum ImageSource"},
      {R"({"type":"image","source":"u"})",
       "invalid type: string \"u\", expected internally tagged enum ImageSource"},
      {R"({"type":"image","source":{"type":"base64","media_type":"m"}})", "missing field `data`"},
      {R"({"type":"image","source":{"type":"base64"}})", "missing field `media_type`"},
      {R"({"type":"image","source":{"type":"url","url":null}})",
       "invalid type: null, expected a string"},
      {R"({"type":"image","source":{"type":"url","url":"a","url":"b"}})", "duplicate field `url`"},
      {R"(["text"])",
       "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["other","a"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["tool_use","i"])",
       "invalid length 1, expected struct variant ContentBlock::ToolUse with 3 elements"},
      {R"(["image",["base64","m"]])",
       "invalid length 1, expected struct variant ImageSource::Base64 with 2 elements"},
      {"[]", "missing field `type`"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
      {"null", "invalid type: null, expected internally tagged enum ContentBlock"},
  };
  for (const auto& c : cases) {
    // Searched for and not compared whole, because the message ends in a column that moves with
    // the length of the block.
    EXPECT_NE(
        block_outcome(c.block).find("data did not match any variant of untagged enum Content"),
        std::string::npos)
        << c.block;
    auto alone = strict_json::parse<ContentBlock>(c.block);
    ASSERT_FALSE(alone) << c.block;
    // This uses the text without the position; message() would add the line and column and break
    // the comparison.
    EXPECT_EQ(alone.error().text(), c.reason) << c.block;
  }
}

// Here the input is an already parsed value with no source text behind it, so even message()
// carries no line and column. The string form and the union's error are otherwise the same as in
// the request reader.
TEST(ToolResultContentReader, FromAParsedValue) {
  auto text = read_tool_result_content(Json("out"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "out");
  auto bad = read_tool_result_content(Json::parse(R"([{"type":"text"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "data did not match any variant of untagged enum ToolResultContent");
}

}  // namespace
}  // namespace dorv::messages_api
