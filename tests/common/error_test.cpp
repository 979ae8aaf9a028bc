#include "common/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <type_traits>

namespace {

using common::Error;
using common::Result;

// An error type of another group.
struct OtherError {
  int code = 0;
  std::string message() const { return "code " + std::to_string(code); }
};
using OtherResult = Result<bool, OtherError>;

// A bool result built from a result of another error type would read that result's truth as its
// value: an error became `false` and passed as success. It does not compile.
static_assert(!std::is_constructible_v<Result<bool>, OtherResult&>);
static_assert(!std::is_constructible_v<Result<bool>, OtherResult&&>);
static_assert(!std::is_constructible_v<Result<bool>, std::expected<bool, std::string>>);
static_assert(!std::is_constructible_v<Result<bool>, std::expected<bool, OtherError>>);
static_assert(!std::is_assignable_v<Result<bool>&, OtherResult&>);
static_assert(std::is_constructible_v<Result<bool>, const Result<bool>&>);
static_assert(std::is_constructible_v<Result<bool>, std::expected<bool, Error>>);

// A typed error is not turned into text on the way: the caller says what its error becomes.
static_assert(!std::is_constructible_v<Result<int, std::string>, Result<int>>);
static_assert(!std::is_constructible_v<Result<int, std::string>, std::unexpected<Error>>);

Result<bool> decide(bool fails, bool value) {
  if (fails) return common::fail("no decision");
  return value;
}
Result<std::string> name(bool fails) {
  if (fails) return common::fail("no name");
  return std::string("ada");
}
Result<std::string> greeting(bool fails) {
  auto n = DORV_TRY(name(fails));
  return "hello " + n;
}
Result<bool, OtherError> other_decide(bool fails) {
  if (fails) return std::unexpected(OtherError{7});
  return true;
}
Result<bool> mapped_decide(bool fails) {
  auto r = other_decide(fails);
  if (!r) return common::fail(r.error().message());
  return *r;
}

TEST(Error, ResultsKeepTheirErrorAndValue) {
  for (bool value : {false, true}) {
    auto ok = decide(false, value);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, value);
    auto bad = decide(true, value);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "no decision");
  }
  EXPECT_EQ(greeting(false).value(), "hello ada");
  EXPECT_EQ(greeting(true).error().message(), "no name");
  EXPECT_EQ(mapped_decide(false).value(), true);
  EXPECT_EQ(mapped_decide(true).error().message(), "code 7");
}

}  // namespace
