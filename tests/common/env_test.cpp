/*
 * Compares single-name lookups, the visitor and the full snapshot of the process environment, with
 * and without a frozen index. The tests change the real environment, by adding entries or by
 * swapping the environ pointer, and undo that at their end, so nothing else in the process may
 * read it meanwhile.
 */
#include "common/env.hpp"
#include "common/env_find.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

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
  // The count catches a name visited twice or left out, and at() throws for a name the snapshot
  // lacks.
  std::size_t visited = 0;
  common::env::visit([&](std::string_view k, std::string_view v) {
    ++visited;
    EXPECT_EQ(all.at(std::string(k)), v);
  });
  EXPECT_EQ(visited, all.size());
  ::unsetenv("DORV_ENV_TEST_A");
  ::unsetenv("DORV_ENV_TEST_E");
}

// putenv keeps the pointer it is given and makes no copy, so the entry is static.
TEST(EnvFind, NamesSnapshotNeverHas) {
  // getenv("DORV_ENV_TEST_Q=B") would answer "C" here; no such name is in the snapshot.
  static char entry[] = "DORV_ENV_TEST_Q=B=C";
  ::putenv(entry);
  EXPECT_EQ(common::env::find("DORV_ENV_TEST_Q"), std::optional<std::string_view>("B=C"));
  // The 16-byte name ends in a zero byte. Cut at that byte as a C string, it would wrongly match
  // DORV_ENV_TEST_Q.
  for (std::string_view name : {std::string_view("DORV_ENV_TEST_Q=B"), std::string_view(""),
                                std::string_view("DORV_ENV_TEST_Q\0", 16),
                                std::string_view("DORV_ENV_TEST"), std::string_view("=")}) {
    EXPECT_EQ(common::env::find(name), std::nullopt) << name;
    EXPECT_EQ(common::env::snapshot().count(std::string(name)), 0u);
  }
  ::unsetenv("DORV_ENV_TEST_Q");
}

// A frozen index answers every name as the scan of the environment does: the first of a repeated
// name, values with '=', empty values, and never an entry without a name or without '='.
TEST(EnvFind, FrozenLookupsAnswerAsTheEnvironmentDoes) {
  // AB stands before A, and ABC comes last, so a lookup that compared prefixes would pick the
  // wrong entry.
  static char e0[] = "AB=1", e1[] = "A=2", e2[] = "DUP=first", e3[] = "=x", e4[] = "NOEQ",
              e5[] = "DUP=second", e6[] = "B=", e7[] = "C=x=y", e8[] = "ABC=3";
  char* crafted[] = {e0, e1, e2, e3, e4, e5, e6, e7, e8, nullptr};
  char** saved = environ;
  environ = crafted;
  const std::vector<std::string_view> names = {
      "A",  "AB",  "ABC",  "ABCD", "B",
      "C",  "DUP", "NOEQ", "",     "=",
      "=x", "A=2", "Z",    "a",    std::string_view("A\0", 2)};
  // Filled before an index exists, so these answers come from the scan and serve as the reference.
  std::vector<std::optional<std::string>> scanned;
  for (auto n : names) {
    const auto v = common::env::find(n);
    scanned.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
  }
  EXPECT_EQ(scanned[6], std::optional<std::string>("first"));
  {
    // Two scopes overlap here, and lookups must still answer correctly while both are alive.
    const common::env::FrozenLookups frozen;
    const common::env::FrozenLookups inner;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto v = common::env::find(names[i]);
      EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, scanned[i])
          << names[i];
    }
  }
  // Once the scope ends, the environment itself answers again.
  static char changed[] = "A=changed";
  // Replaces "A=2". An index that outlived its scope would still answer "2".
  crafted[1] = changed;
  EXPECT_EQ(common::env::find("A"), std::optional<std::string_view>("changed"));
  // crafted is a local array, so environ would dangle after the return.
  environ = saved;
}

}  // namespace
