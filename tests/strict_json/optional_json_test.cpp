// An optional JSON value behind a pointer reads and copies like std::optional.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "strict_json/optional_json.hpp"

namespace {

using Json = nlohmann::ordered_json;
using strict_json::OptionalJson;

TEST(OptionalJson, EmptyUntilGivenAValue) {
  OptionalJson none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
  OptionalJson null_value = Json(nullptr);  // a JSON null is a value, not absence
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->is_null());
  OptionalJson from_none = std::optional<Json>{};
  EXPECT_FALSE(from_none);
  OptionalJson from_some = std::optional<Json>{Json{{"a", 1}}};
  ASSERT_TRUE(from_some);
  EXPECT_EQ((*from_some)["a"], 1);
}

TEST(OptionalJson, CopiesAreDeepAndMovesEmptyTheSource) {
  OptionalJson a = Json{{"command", "ls"}};
  OptionalJson b = a;
  (*b)["command"] = "rm";
  EXPECT_EQ((*a)["command"], "ls");
  EXPECT_EQ((*b)["command"], "rm");

  OptionalJson c = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from is empty, as documented
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["command"], "ls");

  c = b;
  EXPECT_EQ((*c)["command"], "rm");
  c = c;  // self-assignment keeps the value
  EXPECT_EQ((*c)["command"], "rm");
  c = OptionalJson{};
  EXPECT_FALSE(c);
  b = std::nullopt;
  EXPECT_FALSE(b);
  OptionalJson d = Json::array({1, 2});
  d.reset();
  EXPECT_FALSE(d);
}

}  // namespace
