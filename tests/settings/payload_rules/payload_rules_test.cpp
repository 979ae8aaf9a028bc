// Payload rules: the path language, the rules document and its application, and the
// `__apply-payload-rules` command through the built binary.
#include <gtest/gtest.h>

#include "settings/payload_query.hpp"
#include "settings/payload_rules/records.hpp"
#include "test_support/run_dorv.hpp"

namespace pr = dorv::payload_rules;
namespace pq = dorv::payload_query;
using Json = nlohmann::ordered_json;

namespace {

std::string path_error(const std::string& path) {
  auto p = pr::parse_path(path);
  return p ? std::string() : p.error().message();
}

Json apply_set(const std::string& path, Json body, const Json& value,
               std::string* error = nullptr) {
  auto p = pr::parse_path(path);
  EXPECT_TRUE(p.has_value()) << path;
  auto n = pq::set(body, *p, value);
  if (!n && error) *error = n.error().message();
  return body;
}

TEST(PayloadPaths, Parsing) {
  EXPECT_EQ(pr::parse_path("a.b")->size(), 2u);
  EXPECT_EQ(pr::parse_path(R"(tools.#(name=="a.b").type)")->size(), 3u);
  for (const char* p : {"a..b", ".a", "a."})
    EXPECT_EQ(path_error(p), std::string("`") + p + "` has an empty path segment");
  EXPECT_EQ(path_error("#(name==\"x\""), "`#(name==\"x\"` has an unterminated selector");
  EXPECT_EQ(path_error("#(name==\"x)"), "`#(name==\"x)` has an unterminated string");
  EXPECT_EQ(path_error("#name"), "`#name`: `#name` is not a selector; write `#(field==\"value\")`");
  EXPECT_EQ(path_error("#(name=\"x\")"),
            "`#(name=\"x\")`: `#(name=\"x\")` must compare one field with `==`, e.g. "
            "#(name==\"x\")");
  EXPECT_EQ(path_error("#( ==1)"), "`#( ==1)`: `#( ==1)` has an invalid field name");
  EXPECT_EQ(path_error("#(a==)"), "`#(a==)`: `#(a==)` compares against nothing");
  EXPECT_EQ(path_error("#(a==x)"), "`#(a==x)`: `#(a==x)` value `x` is not a JSON literal");
  EXPECT_EQ(path_error(""), "empty JSON path");
}

TEST(PayloadPaths, SetGetRemove) {
  EXPECT_EQ(apply_set("a.b.c", Json::object(), 1).dump(), R"({"a":{"b":{"c":1}}})");
  std::string err;
  apply_set("a.b", Json::parse(R"({"a":5})"), 1, &err);
  EXPECT_EQ(err, "`b` has no containing object");
  apply_set("items.5", Json::parse(R"({"items":[1,2,3]})"), 1, &err);
  EXPECT_EQ(err, "array index 5 is past the end (3 items)");
  apply_set("items.-1", Json::parse(R"({"items":[1,2,3]})"), 1, &err);
  EXPECT_EQ(err, "`-1` is not an array index");
  EXPECT_EQ(apply_set("items.+1", Json::parse(R"({"items":[1,2,3]})"), 9).dump(),
            R"({"items":[1,9,3]})");

  Json tools = Json::parse(R"({"tools":[{"type":"x","n":1},{"type":"y"},{"type":"x","n":2}]})");
  auto all = pr::parse_path(R"(tools.#(type=="x")#.enabled)");
  EXPECT_EQ(*pq::set(tools, *all, true), 2u);
  auto none = pr::parse_path(R"(tools.#(type=="z")#.enabled)");
  EXPECT_EQ(*pq::set(tools, *none, true), 0u);
  EXPECT_EQ(pq::get(tools, *pr::parse_path(R"(tools.#(type=="x")#.n)"))->get<int>(), 1);
  EXPECT_EQ(pq::remove(tools, *pr::parse_path(R"(tools.#(type=="x"))")), 1u);
  EXPECT_EQ(tools["tools"].size(), 2u);
  EXPECT_EQ(tools["tools"][0]["n"], 1);  // the later match went
  EXPECT_EQ(pq::set(tools, *pr::parse_path(R"(tools.#(type=="x"))"), 1).error().message(),
            "a selector must be followed by the field to set, e.g. #(name==\"x\").type");

  Json abc = Json::parse(R"({"a":1,"b":2,"c":3})");
  pq::remove(abc, *pr::parse_path("a"));
  EXPECT_EQ(abc.dump(), R"({"c":3,"b":2})");
  // Number kinds are kept apart: 1 and 1.0 are different values.
  EXPECT_FALSE(pq::json_equal(Json::parse("1"), Json::parse("1.0")));
  EXPECT_TRUE(
      pq::json_equal(Json::parse(R"({"a":1,"b":[true]})"), Json::parse(R"({"b":[true],"a":1})")));
}

TEST(PayloadRulesDocument, ReadingAndChecks) {
  auto empty = pr::parse_rules_document("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_NE(pr::parse_rules_document(R"({"defaults":[]})")
                .error()
                .message()
                .find("unknown field `defaults`"),
            std::string::npos);
  EXPECT_NE(pr::parse_rules_document(R"({"default":[],"default":[]})")
                .error()
                .message()
                .find("duplicate field `default`"),
            std::string::npos);
  EXPECT_NE(pr::parse_rules_document(R"({"default":[{"models":[{"protocol":null}]}]})")
                .error()
                .message()
                .find("missing field `name`"),
            std::string::npos);
  EXPECT_NE(pr::parse_rules_document(R"({"default-raw":[{"params":{"a":5}}]})")
                .error()
                .message()
                .find("rules do not parse: invalid type"),
            std::string::npos);
  EXPECT_EQ(
      pr::parse_rules_document(R"({"default":[{"models":[{"name":" "}]}]})").error().message(),
      "a model selector has an empty name");
  EXPECT_EQ(pr::parse_rules_document(R"({"override":[{"params":{"a..b":1}}]})").error().message(),
            "rules: `a..b` has an empty path segment");
  const std::string selector_last = R"x({"override":[{"params":{"t.#(a==1)":1}}]})x";
  EXPECT_EQ(pr::parse_rules_document(selector_last).error().message(),
            "rules: `t.#(a==1)` ends in a selector; add the field to set");
  EXPECT_EQ(
      pr::parse_rules_document(R"({"override-raw":[{"params":{"a":"{x"}}]})").error().message(),
      "rules: `a` raw value is not JSON: {x");
  EXPECT_EQ(pr::parse_rules_document("[]").error().message(), "a rules document is a JSON object");
  EXPECT_EQ(pr::parse_rules_document("{").error().message().rfind("rules are not JSON: ", 0), 0u);
}

TEST(PayloadRulesApply, SelectionAndOrder) {
  EXPECT_TRUE(pr::glob_match("*", ""));
  EXPECT_TRUE(pr::glob_match("claude-*", "Claude-Sonnet-4"));
  EXPECT_FALSE(pr::glob_match("claude-*", "my-claude-x"));
  EXPECT_EQ(pr::normalize_protocol(" OpenAI-Responses "), "responses");

  auto rules = pr::parse_rules_document(R"({
    "default":[{"models":[{"name":"claude-*","headers":{"x-team":"core*"}}],
                "params":{"max_tokens":64,"meta.a":1}}],
    "default-raw":[{"params":{"max_tokens":"128","z":"{\"k\":[1]}"}}],
    "override":[{"models":[{"name":"*","from-protocol":"OpenAI-Responses"}],
                 "params":{"temperature":0.5}}],
    "filter":[{"params":["drop","gone.deeper","a..b"]}]})");
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  pr::RequestFacts facts{"Claude-Sonnet-4", "claude", " response ", {{"X-Team", " Core-Infra "}}};
  Json body = Json::parse(R"({"max_tokens":null,"drop":1,"keep":2})");
  auto o = pr::apply_rules(*rules, facts, body);
  EXPECT_EQ(body.dump(),
            R"({"max_tokens":64,"temperature":0.5,"keep":2,"meta":{"a":1},"z":{"k":[1]}})");
  EXPECT_EQ(o.defaulted, 3u);  // max_tokens and meta.a by default, z by default-raw
  EXPECT_EQ(o.overridden, 1u);
  EXPECT_EQ(o.filtered, 1u);
  EXPECT_EQ(o.problems,
            (std::vector<std::string>{"filter a..b: `a..b` has an empty path segment"}));

  // Without the header the defaults do not apply; without a from-protocol nor the override.
  pr::RequestFacts plain{"claude-x", "claude", "", {}};
  Json kept = Json::parse(R"({"max_tokens":100})");
  auto o2 = pr::apply_rules(*rules, plain, kept);
  EXPECT_EQ(kept["max_tokens"], 100);
  EXPECT_EQ(o2.overridden, 0u);

  auto below = pr::parse_rules_document(R"({"override":[{"params":{"s.x":1}}]})");
  Json str = Json::parse(R"({"s":"text"})");
  auto o3 = pr::apply_rules(*below, plain, str);
  EXPECT_EQ(o3.problems, (std::vector<std::string>{"override s.x: `x` has no containing object"}));
}

TEST(PayloadRulesApply, BrokenMatchPathSkipsTheWholeRule) {
  auto rules = pr::read_payload_rules(R"({"override":[{"models":[
      {"name":"*","match":[{"a..b":1}]},{"name":"*"}],"params":{"x":1}}]})");
  ASSERT_TRUE(rules.has_value());
  Json body = Json::object();
  auto o = pr::apply_rules(*rules, {"m", "claude", "", {}}, body);
  EXPECT_EQ(o.overridden, 0u);
  EXPECT_EQ(o.problems, (std::vector<std::string>{"override: `a..b` has an empty path segment"}));
}

TEST(PayloadRulesCommand, ThroughTheBinary) {
  dorv::test::HookRunner h;
  auto run = [&](const std::vector<std::string>& args, const std::string& in) {
    std::vector<std::string> a = {"__apply-payload-rules"};
    a.insert(a.end(), args.begin(), args.end());
    return h.run(a, in);
  };
  auto same = run({}, R"({"rules":{},"payload":{"b":1,"a":2}})");
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out,
            R"({"payload":{"b":1,"a":2},"outcome":{"defaulted":0,"overridden":0,"filtered":0,)"
            R"("problems":[],"changed":false}})"
            "\n");
  auto none = run({"--model", "x"}, R"({"rules":{"default":[{"params":{"m":1}}]}})");
  EXPECT_EQ(none.code, 0);
  EXPECT_NE(none.out.find(R"("payload":null)"), std::string::npos);
  EXPECT_NE(none.out.find("default m: `m` has no containing object"), std::string::npos);
  auto gpt = run({}, R"({"rules":{"default":[{"models":[{"name":"gpt-*"}],"params":{"m":1}}]},)"
                     R"("payload":{}})");
  EXPECT_NE(gpt.out.find(R"("changed":false)"), std::string::npos);

  EXPECT_EQ(run({}, "").err.rfind("stdin is not JSON: EOF while parsing a value", 0), 0u);
  EXPECT_EQ(run({}, R"({"payload":{}})").err, "stdin carries no `rules` object\n");
  EXPECT_EQ(run({"--header", "nocolon"}, R"({"rules":{}})").err,
            "`nocolon` is not a header; write `Name: value`\n");
  EXPECT_EQ(run({"--header", ":v"}, R"({"rules":{}})").err, "`:v` has an empty header name\n");
  auto hdr = run({"--header", "X-Team: a:b"},
                 R"({"rules":{"override":[{"models":[{"name":"*","headers":{"x-team":"a:b"}}],)"
                 R"("params":{"t":1}}]},"payload":{}})");
  EXPECT_NE(hdr.out.find(R"("payload":{"t":1})"), std::string::npos) << hdr.out << hdr.err;

  const auto file = h.home() / "rules.json";
  std::ofstream(file) << R"({"default":[{"models":[{"name":""}]}]})";
  auto bad = run({"--rules", file.string()}, R"({"payload":{}})");
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "a model selector has an empty name\n");
  const auto settings = h.home() / "settings.json";
  std::ofstream(settings) << R"({"other":1})";
  auto missing = run({"--settings-file", settings.string()}, R"({"payload":{}})");
  EXPECT_EQ(missing.err, settings.string() + " has no `requests.payload` object\n");
}

}  // namespace
