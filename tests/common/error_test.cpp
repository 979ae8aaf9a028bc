#include "common/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <type_traits>

namespace {

using common::Error;
using common::Result;
using TextResult = Result<bool, std::string>;

// A bool result built from a result of another error type would read that result's truth as its
// value: an error became `false` and passed as success. It does not compile.
static_assert(!std::is_constructible_v<Result<bool>, TextResult&>);
static_assert(!std::is_constructible_v<Result<bool>, TextResult&&>);
static_assert(!std::is_constructible_v<Result<bool>, std::expected<bool, std::string>>);
static_assert(!std::is_assignable_v<Result<bool>&, TextResult&>);
static_assert(std::is_constructible_v<Result<bool>, const Result<bool>&>);
static_assert(std::is_constructible_v<Result<bool>, std::expected<bool, Error>>);

Result<bool> decide(bool fails, bool value) {
  if (fails) return common::fail("no decision");
  return value;
}
Result<void> check(bool fails) {
  if (fails) return common::fail("check failed");
  return {};
}
Result<std::string> name(bool fails) {
  if (fails) return common::fail("no name");
  return std::string("ada");
}

// A group whose results still carry text takes a typed result with its error's message.
TextResult text_decide(bool fails, bool value) {
  return decide(fails, value);
}
Result<void, std::string> text_check(bool fails) {
  auto r = check(fails);
  if (!r) return std::unexpected(r.error());
  return {};
}
Result<std::string, std::string> text_greeting(bool fails) {
  auto n = DORV_TRY(name(fails));
  return "hello " + n;
}

TEST(Error, TextBoundaryKeepsErrorAndValue) {
  for (bool value : {false, true}) {
    auto ok = text_decide(false, value);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, value);
    auto bad = text_decide(true, value);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no decision");
  }
  EXPECT_TRUE(text_check(false));
  ASSERT_FALSE(text_check(true));
  EXPECT_EQ(text_check(true).error(), "check failed");
  EXPECT_EQ(text_greeting(false).value(), "hello ada");
  EXPECT_EQ(text_greeting(true).error(), "no name");
}

TEST(Error, TypedResultTakesTextResultError) {
  Result<int> r(Result<int, std::string>(std::unexpected(std::string("bad count"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad count");
}

}  // namespace
