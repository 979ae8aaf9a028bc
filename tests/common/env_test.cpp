#include "common/env.hpp"
#include "common/env_find.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(EnvFind, AgreesWithSnapshotOnEveryName) {
  ::setenv("DORV_ENV_TEST_A", "x=y", 1);
  ::setenv("DORV_ENV_TEST_E", "", 1);
  const auto all = common::env::snapshot();
  for (const auto& [k, v] : all) {
    const auto found = common::env::find(k);
    ASSERT_TRUE(found) << k;
    EXPECT_EQ(*found, v) << k;
    EXPECT_EQ(common::env::get(k), std::optional<std::string>(std::getenv(k.c_str()))) << k;
  }
  EXPECT_EQ(common::env::find("DORV_ENV_TEST_A"), std::optional<std::string_view>("x=y"));
  EXPECT_EQ(common::env::find("DORV_ENV_TEST_E"), std::optional<std::string_view>(""));
  EXPECT_EQ(common::env::get_nonempty("DORV_ENV_TEST_E"), std::nullopt);
  EXPECT_EQ(common::env::get("DORV_ENV_TEST_NONE"), std::nullopt);
  std::size_t visited = 0;
  common::env::visit([&](std::string_view k, std::string_view v) {
    ++visited;
    EXPECT_EQ(all.at(std::string(k)), v);
  });
  EXPECT_EQ(visited, all.size());
  ::unsetenv("DORV_ENV_TEST_A");
  ::unsetenv("DORV_ENV_TEST_E");
}

TEST(EnvFind, NamesSnapshotNeverHas) {
  // getenv("DORV_ENV_TEST_Q=B") would answer "C" here; no such name is in the snapshot.
  static char entry[] = "DORV_ENV_TEST_Q=B=C";
  ::putenv(entry);
  EXPECT_EQ(common::env::find("DORV_ENV_TEST_Q"), std::optional<std::string_view>("B=C"));
  for (std::string_view name : {std::string_view("DORV_ENV_TEST_Q=B"), std::string_view(""),
                                std::string_view("DORV_ENV_TEST_Q\0", 16),
                                std::string_view("DORV_ENV_TEST"), std::string_view("=")}) {
    EXPECT_EQ(common::env::find(name), std::nullopt) << name;
    EXPECT_EQ(common::env::snapshot().count(std::string(name)), 0u);
  }
  ::unsetenv("DORV_ENV_TEST_Q");
}

}  // namespace
