/*
 * Checks how bad-command and bad-pipeline rules are read from JSON and how their glob or regex
 * patterns are compiled. Small JSON literals go through the parsers, and the exact error text is
 * compared, so rewording a message in the parsers breaks these tests. Pattern errors start in
 * compile_glob_pattern and return through the rule parsers with the rule, stage or argument field
 * named in front. Single-entry parsers fail on a bad entry, while the array readers skip it and
 * carry on.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "settings/config/rules.hpp"

using namespace dorv::config;

namespace {
// Parsing throws on malformed text, so a typo in a test literal shows up as an exception and not
// as a rule error.
Json J(const char* s) {
  return Json::parse(s);
}
// A pattern that fails to compile is recorded as a test failure and then counts as no match, so
// the result is never dereferenced when it holds an error. The first star unwraps the result and
// the second reaches the RE2 object it holds.
bool matches(const char* pattern, bool regex, const char* text) {
  auto re = compile_glob_pattern(pattern, regex);
  EXPECT_TRUE(re) << pattern;
  return re && re2::RE2::FullMatch(text, **re);
}
}  // namespace

// Matching ignores case for both kinds of pattern. In a glob, * may match nothing, ? takes exactly
// one character, [!a] negates, and characters such as . + ( ) and backslash stand for themselves.
// Inside brackets * is literal too, so [*] matches "*" but not "x".
TEST(ConfigPatterns, GlobTranslationAndAnchoring) {
  struct Case {
    const char* pattern;
    bool regex;
    const char* text;
    bool match;
  } cases[] = {
      {"git*", false, "git", true},
      {"git*", false, "GIT-LFS", true},
      {"g?t", false, "gat", true},
      {"g?t", false, "gt", false},
      {"a.b", false, "axb", false},
      {"a.b", false, "a.b", true},
      {"a+(b)", false, "a+(b)", true},
      {"[!a]x", false, "bx", true},
      {"[!a]x", false, "ax", false},
      {"[*]", false, "*", true},
      {"[*]", false, "x", false},
      {"a\\b", false, "a\\b", true},
      {"rm", true, "xrm", false},
      {"r.", true, "RM", true},
      {"(?x) r m  # comment", true, "rm", true},
  };
  // The (?x) row needs care: RE2 has no such flag, and the trailing # comment would swallow a
  // closing )$ placed straight after it. The pattern must still match plain "rm".
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.pattern, c.regex, c.text), c.match) << c.pattern << " vs " << c.text;
  // A stray bracket on either side is an error, not a literal. These two texts appear again as the
  // tail of the rule errors tested below.
  EXPECT_EQ(compile_glob_pattern("[abc", false).error().message(), "unmatched '[' in glob pattern");
  EXPECT_EQ(compile_glob_pattern("abc]", false).error().message(), "unmatched ']' in glob pattern");
  EXPECT_FALSE(compile_glob_pattern("(unclosed", true));
  // Oversized programs are refused rather than compiled without bound.
  EXPECT_FALSE(compile_glob_pattern("((a{1,100}){1,100}){1,100}", true));
}

// Each row holds one defect, apart from the "bogus" row, which also has a non-array "any" and
// expects the unknown field to be the one reported. An entry is named by its position unless it
// has a string id, as with "no-x". The regex row shows the wrapping: "(a" becomes (?i)^(?:(a)$,
// where the added parenthesis closes the user's group and leaves the outer one open, hence
// "missing )".
TEST(ConfigRules, CommandEntryValidation) {
  struct Case {
    const char* entry;
    const char* error;
  } cases[] = {
      {R"("rm")", "bad_commands entry is not a JSON object"},
      {R"({"replacement":"x"})", "bad_commands entry missing required string field \"match\""},
      {R"({"match":"rm"})", "bad_commands entry missing required string field \"replacement\""},
      {R"({"match":"rm","replacement":"x","match_mode":"Regex"})",
       "bad_commands entry has unknown match_mode \"Regex\"; expected \"glob\" or \"regex\""},
      {R"({"match":"rm","replacement":"x","through_wrappers":null})",
       "through_wrappers must be an array"},
      {R"({"match":"rm","replacement":"x","through_wrappers":[1]})",
       "through_wrappers entries must be strings"},
      {R"({"match":"rm","replacement":"x","through_wrappers":["nohup"]})",
       "unsupported through_wrappers entry \"nohup\"; expected sudo, env, command, or exec"},
      {R"({"match":"rm","replacement":"x","arguments":{}})",
       "arguments must contain at least one non-empty predicate"},
      {R"({"match":"rm","replacement":"x","arguments":{"any":[]}})",
       "arguments must contain at least one non-empty predicate"},
      {R"({"match":"rm","replacement":"x","arguments":{"bogus":1,"any":2}})",
       "arguments has unknown field \"bogus\""},
      {R"({"match":"rm","replacement":"x","arguments":{"any":"x"}})",
       "arguments.any must be an array"},
      {R"({"match":"rm","replacement":"x","arguments":{"short_flags_any":["-r"]}})",
       "arguments.short_flags_any entry \"-r\" must be one flag character without '-'"},
      {R"({"match":"rm","replacement":"x","arguments":{"short_flags_all":["rf"]}})",
       "arguments.short_flags_all entry \"rf\" must be one flag character without '-'"},
      {R"({"match":"rm","replacement":"x","arguments":{"short_flags_all":[""]}})",
       "arguments.short_flags_all entries must be one flag character"},
      {R"({"match":"rm","replacement":"x","arguments":{"any":[{"match":"a","x":1}]}})",
       "arguments.any pattern has unknown field \"x\""},
      {R"({"match":"rm","replacement":"x","arguments":{"any":[3]}})",
       "arguments.any pattern must be a string or JSON object"},
      {R"({"match":"rm","replacement":"x","arguments":{"prefix":["[x"]}})",
       "arguments.prefix has invalid pattern \"[x\": unmatched '[' in glob pattern"},
      {R"({"match":"[x","replacement":"x"})",
       "bad_commands entry at position 0 has invalid pattern \"[x\": unmatched '[' in glob "
       "pattern"},
      {R"({"id":"no-x","match":"(a","match_mode":"regex","replacement":"x"})",
       "bad_commands entry \"no-x\" has invalid pattern \"(a\": missing ): (?i)^(?:(a)$"},
  };
  // The 0 is the entry's position in its array, which the message for "[x" repeats.
  for (const auto& c : cases) {
    auto r = parse_bad_command_rule(J(c.entry), 0);
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().message(), c.error) << c.entry;
  }
  // Covers what is tolerated instead of refused. A reason, id or match_mode of the wrong type
  // falls back to its default, although an unknown match_mode string is an error. The number in
  // passthrough_prefixes is dropped, while one in through_wrappers would fail the rule.
  auto ok = parse_bad_command_rule(
      J(R"({"match":"rm","replacement":"dorv rm","reason":5,"id":7,"match_mode":3,)"
        R"("through_wrappers":["SUDO","env","sudo"],"passthrough_prefixes":["a",1],)"
        R"("arguments":{"short_flags_any":["r","é"]}})"),
      4);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->reason, "");
  EXPECT_FALSE(ok->id);
  EXPECT_EQ(ok->match_mode, MatchMode::glob);
  // Wrapper names are lowercased, and duplicates stay in their original order.
  EXPECT_EQ(ok->through_wrappers, (std::vector<std::string>{"sudo", "env", "sudo"}));
  EXPECT_EQ(ok->passthrough_prefixes, std::vector<std::string>{"a"});
  EXPECT_EQ(ok->position, 4u);
  // Flags are counted in code points, not bytes: é takes two bytes in UTF-8 yet passes as one flag
  // character.
  EXPECT_EQ(ok->arguments->short_flags_any, (std::vector<char32_t>{U'r', U'é'}));
}

TEST(ConfigRules, NestingLimitOfAnyOf) {
  // Builds a valid predicate inside the given number of any_of layers; nested(1) is
  // {"any_of":[{"any":["x"]}]}. Eight layers are the last accepted depth and nine the first
  // refused, so only the depth can cause the failure.
  auto nested = [](int levels) {
    std::string s = R"({"any":["x"]})";
    for (int i = 0; i < levels; ++i) s = R"({"any_of":[)" + s + "]}";
    return Json::parse(s);
  };
  EXPECT_TRUE(parse_arguments_predicate(nested(8), 0));
  auto r = parse_arguments_predicate(nested(9), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "arguments.any_of nesting exceeds 8 levels");
}

// Stages are numbered from zero in the messages. A "stages" value that is not an array is reported
// as missing, and a single stage is refused even when it is valid itself.
TEST(ConfigRules, PipelineEntries) {
  EXPECT_EQ(parse_bad_pipeline_rule(J(R"({"stages":{},"replacement":"x"})")).error().message(),
            "bad_pipelines entry missing required array field \"stages\"");
  EXPECT_EQ(parse_bad_pipeline_rule(J(R"({"stages":[{"match":"a"}],"replacement":"x"})"))
                .error()
                .message(),
            "bad_pipelines entry must contain at least two stages");
  EXPECT_EQ(parse_bad_pipeline_rule(J(R"({"stages":[{"match":"a"},{}],"replacement":"x"})"))
                .error()
                .message(),
            "bad_pipelines stage 1 missing required string field \"match\"");
  EXPECT_EQ(parse_bad_pipeline_rule(J(R"({"stages":[{"match":"a"},"b"],"replacement":"x"})"))
                .error()
                .message(),
            "bad_pipelines stage 1 must be a JSON object");
  EXPECT_EQ(
      parse_bad_pipeline_rule(J(R"({"stages":[{"match":"a"},{"match":"b"}]})")).error().message(),
      "bad_pipelines entry missing required string field \"replacement\"");
  EXPECT_EQ(
      parse_bad_pipeline_rule(J(R"({"stages":[{"match":"a]"},{"match":"b"}],"replacement":"x"})"))
          .error()
          .message(),
      "bad_pipelines stage 0 has invalid pattern \"a]\": unmatched ']' in glob pattern");
  // Wrappers are set per stage, so one stage may have them while its neighbour has none.
  EXPECT_TRUE(parse_bad_pipeline_rule(J(
      R"({"stages":[{"match":"curl"},{"match":"sh","through_wrappers":["sudo"]}],"replacement":"x"})")));
}

TEST(ConfigRules, ArraysSkipMalformedEntriesKeepingPositions) {
  // Capture has to end before the first ASSERT, since a failing ASSERT leaves the test at once and
  // would keep stderr captured.
  testing::internal::CaptureStderr();
  auto rules = read_bad_commands(
      J(R"(["x", {"match":"a","replacement":"b"}, {"match":"c","replacement":"d"}])"));
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  // Positions are indexes into the source array, not into the result: "x" at index 0 is skipped,
  // so the second surviving rule still has position 2.
  EXPECT_EQ((*rules)[1].position, 2u);
  EXPECT_EQ(err,
            "dorv: skipping malformed bad_commands rule: bad_commands entry is not a JSON "
            "object; ignoring\n");
  // Only bad elements are skipped; a container that is not an array fails the whole read.
  EXPECT_FALSE(read_bad_commands(J("{}")));
  EXPECT_FALSE(read_bad_pipelines(J("null")));
}
