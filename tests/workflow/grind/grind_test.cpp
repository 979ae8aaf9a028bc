#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "workflow/grind_reconcile.hpp"
#include "workflow/grind_scripts.hpp"

using nlohmann::json;

TEST(GrindScripts, SplitWords) {
  EXPECT_EQ(dorv::grind_scripts::split_words("a (b;`c'"),
            (std::vector<std::string_view>{"a", "", "b", "", "c", ""}));
}

TEST(GrindReconcile, Helpers) {
  using namespace dorv::grind_reconcile;
  std::vector<json> items{json{{"number", 12}},  json{{"number", 12}},  json{{"number", -3}},
                          json{{"number", 7.5}}, json{{"number", "4"}}, json::object()};
  EXPECT_EQ(issue_numbers(items), (std::set<std::uint64_t>{12}));
  EXPECT_EQ(flagged_numbers({{3, true}, {1, false}, {2, true}}), (std::set<std::uint64_t>{2, 3}));
  EXPECT_EQ(parent_query_aliases({5}),
            std::vector<std::string>{"i5:issue(number:5){parent{number state}}"});
  EXPECT_EQ(issue_refs({9, 2}), (std::vector<std::string>{"#2", "#9"}));
  auto recs = comment_records({json{{"body", "x"}, {"createdAt", "t"}}, json{{"body", 3}}},
                              [](std::string_view) -> std::optional<std::int64_t> { return 7; });
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].body, "x");
  EXPECT_EQ(recs[0].created_at_ms, 7);
  EXPECT_EQ(recs[1].body, "");
  EXPECT_FALSE(recs[1].created_at_ms);
}

// The aliased parent query's answer, one issue at a time: only a non-negative integer `number`
// under a present alias counts, and only the exact state "OPEN" is open.
TEST(GrindReconcile, ParentIssueOf) {
  using namespace dorv::grind_reconcile;
  const auto answer = json::parse(R"({"data":{"repository":{
    "i1":{"parent":{"number":10,"state":"OPEN"}},
    "i2":{"parent":{"number":10,"state":"OPEN"}},
    "i3":{"parent":null},
    "i4":{"parent":{"state":"OPEN"}},
    "i5":{"parent":{"number":"10","state":"OPEN"}},
    "i6":{"parent":{"number":-3,"state":"OPEN"}},
    "i7":{"parent":{"number":1.5,"state":"OPEN"}},
    "i8":{"parent":{"number":11,"state":"open"}},
    "i9":{"parent":{"number":12}},
    "i10":{"parent":{"number":18446744073709551615,"state":"CLOSED"}}}}})");
  EXPECT_EQ(parent_issue_of(answer, 1), (ParentLink{1, 10, true}));
  EXPECT_EQ(parent_issue_of(answer, 2), (ParentLink{2, 10, true}));
  for (std::uint64_t n : {3, 4, 5, 6, 7, 99}) EXPECT_FALSE(parent_issue_of(answer, n)) << n;
  EXPECT_EQ(parent_issue_of(answer, 8), (ParentLink{8, 11, false}));
  EXPECT_EQ(parent_issue_of(answer, 9), (ParentLink{9, 12, false}));
  EXPECT_EQ(parent_issue_of(answer, 10), (ParentLink{10, UINT64_MAX, false}));
  EXPECT_FALSE(parent_issue_of(json::parse(R"({"errors":[]})"), 1));
}
