#include <gtest/gtest.h>

#include "workflow/workflow/meta.hpp"

namespace {

using namespace dorv::workflow::meta;

std::string prep_error(std::string_view src) {
  auto r = prepare_script(src);
  return r ? std::string("<ok>") : r.error().message();
}

std::string meta_error(std::string_view json) {
  auto r = parse_meta(json);
  return r ? std::string("<ok>") : r.error().message();
}

constexpr const char* kNoExport = "workflow script must begin with `export const meta = {...}`";

TEST(WorkflowMeta, RewriteWrapsTheBodyInAsyncMain) {
  auto r = prepare_script(
      "\n  export const meta={name:'a', x:\"}\" /* } */ // }\n};const b = 2;\nreturn b;");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r,
            "globalThis.__dorv_main = (async () => {\nconst meta = {name:'a', x:\"}\" /* } */ // "
            "}\n};\n__dorv_meta(JSON.stringify(meta));\n;const b = 2;\nreturn b;\n})().catch((e) "
            "=> { globalThis.__dorv_error = (e && e.message !== undefined) ? String(e.message) : "
            "String(e); throw e; });");
}

TEST(WorkflowMeta, RefusedDeclarations) {
  struct Case {
    const char* source;
    std::string error;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "export const meta = {}",
       kNoExport},
      {"// c\nexport const meta = {}", kNoExport},
      {"const meta = {name: 'x'}", kNoExport},
      {"export const metadata = {}", kNoExport},
      {"export const meta: Meta = {}", kNoExport},
      {"export const meta", kNoExport},
      {"export const meta = [1]", "invalid workflow meta: meta must be an object literal"},
      {"export const meta = make({})", "invalid workflow meta: meta must be an object literal"},
      {"export const meta =   \n", "invalid workflow meta: meta must be an object literal"},
      {"export const meta = {name: 'x", "invalid workflow meta: unterminated meta literal"},
      {"export const meta = {name: 1 /* }", "invalid workflow meta: unterminated meta literal"},
      {"export const meta = {a: {b: 1}", "invalid workflow meta: unterminated meta literal"},
      {"export const meta = {a: 1 /*/ } */ }", "<ok>"},
      {"\xE2\x80\x83\texport const meta = {}", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(prep_error(c.source), c.error) << c.source;
}

TEST(WorkflowMeta, ParseMeta) {
  auto m = parse_meta(
      R"({"name":"n","description":"","phases":[{"title":"a","detail":null},["b","d"],["c"]]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->phases, (std::vector<Phase>{{"a", std::nullopt}, {"b", "d"}, {"c", std::nullopt}}));
  auto bare = parse_meta(R"({"name":"n","description":"d"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->phases.empty());

  EXPECT_EQ(meta_error(R"({"name":"  ","description":""})"),
            "invalid workflow meta: `name` is empty");
  EXPECT_EQ(meta_error(R"({"description":""})"), "invalid workflow meta: missing field `name`");
  EXPECT_EQ(meta_error(R"({"name":"n","description":"","version":1})"),
            "invalid workflow meta: unknown field `version`, expected one of `name`, "
            "`description`, `phases`");
  EXPECT_EQ(meta_error(R"({"name":"n","description":"","phases":null})"),
            "invalid workflow meta: invalid type: null, expected a sequence");
  EXPECT_EQ(meta_error(R"({"name":"n","description":"","phases":[["a","b","c"]]})"),
            "invalid workflow meta: invalid length 3, expected fewer elements in array");
  EXPECT_EQ(meta_error(R"({"name":"n","description":"","phases":[{"title":"a","x":1}]})"),
            "invalid workflow meta: unknown field `x`, expected `title` or `detail`");
  EXPECT_EQ(meta_error("null"), "invalid workflow meta: invalid type: null, expected struct Meta");
}

// What meta texts read as, or the error they get: recorded from the reader before it moved to one
// field list, so the texts stay the same.
TEST(WorkflowMeta, MetaTextsReadAsBefore) {
  auto summary = [](std::string_view json) {
    auto r = parse_meta(json);
    if (!r) return r.error().message();
    std::string out = r->name + "|" + r->description;
    for (const auto& p : r->phases) out += "|" + p.title + ":" + p.detail.value_or("-");
    return out;
  };
  const char* texts[] = {
      R"({"phases":[{"detail":"d","title":"t"},["u"]],"description":"d","name":"n"})",
      R"({"name":"n","description":"d","phases":[]})",
      R"({"name":"n","name":"m","description":"d"})",
      R"({"name":"n","description":"d","phases":[{"detail":"x"}]})",
      R"({"name":"n","description":"d","phases":[{"title":"a","title":"b"}]})",
      R"({"name":"n","description":"d","phases":[{"title":1}]})",
      R"({"name":"n","description":"d","phases":[["a",1]]})",
      R"({"name":"n","description":"d","phases":[[]]})",
      R"({"name":"n","description":"d","phases":[1]})",
      R"({"name":"n","description":"d","phases":[{"title":"a","detail":"b"}, "x"]})",
      R"({"name":"n"})",
      R"({"name":"n","description":null})",
      R"(["n","d"])",
      R"({"name":"n","description":"d"} 1)",
  };
  const std::vector<std::string> expected = {
      R"(n|d|t:d|u:-)",
      R"(n|d)",
      R"(invalid workflow meta: duplicate field `name`)",
      R"(invalid workflow meta: missing field `title`)",
      R"(invalid workflow meta: duplicate field `title`)",
      R"(invalid workflow meta: invalid type: integer `1`, expected a string)",
      R"(invalid workflow meta: invalid type: integer `1`, expected a string)",
      R"(invalid workflow meta: invalid length 0, expected struct Phase with 2 elements)",
      R"(invalid workflow meta: invalid type: integer `1`, expected struct Phase)",
      R"(invalid workflow meta: invalid type: string "x", expected struct Phase)",
      R"(invalid workflow meta: missing field `description`)",
      R"(invalid workflow meta: invalid type: null, expected a string)",
      R"(invalid workflow meta: invalid type: sequence, expected struct Meta)",
      R"(invalid workflow meta: trailing characters)",
  };
  ASSERT_EQ(expected.size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(summary(texts[i]), expected[i]) << texts[i];
}

}  // namespace
