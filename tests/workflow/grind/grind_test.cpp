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
