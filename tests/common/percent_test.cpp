/*
 * Percent-encodes text byte by byte and decodes it again. The caller can pass the set of bytes to
 * keep as a predicate and ask for form style, where a space becomes a plus.
 */
#include "common/percent.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PercentComponent, KeepsOnlyTheUnreservedCharacters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/é", "a%20b%2F%C3%A9"},
      {"x?y=1&z#", "x%3Fy%3D1%26z%23"},
      {"100%", "100%25"},
      {"+*!'()", "%2B%2A%21%27%28%29"},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::percent::encode_component(c.in), c.out) << c.in;
    EXPECT_EQ(common::percent::decode(common::percent::encode_component(c.in)), c.in) << c.in;
  }
}

TEST(PercentComponent, FormEncodingWritesASpaceAsPlusUnlessKept) {
  EXPECT_EQ(common::percent::encode("a b+c~", common::percent::unreserved, true), "a+b%2Bc~");
  auto letters_and_space = [](unsigned char c) {
    return c == ' ' || common::ascii::is_alpha(static_cast<char>(c));
  };
  // The predicate is asked first: it keeps the space, so the form flag has no effect on it.
  EXPECT_EQ(common::percent::encode("a b", letters_and_space, true), "a b");
  EXPECT_EQ(common::percent::encode("a b", common::percent::unreserved), "a%20b");
  // A literal plus turns into a space but %2B stays a plus, so decoded output must not be scanned
  // for pluses again.
  EXPECT_EQ(common::percent::decode("a+b%2Bc", true), "a b+c");
}

}  // namespace
