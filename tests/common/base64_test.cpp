/*
 * Pins down the base64 encoder and decoder from three sides: fixed vectors, round trips, and
 * refusals with their exact messages. Decoding is steered by a Rules value that combines the
 * alphabet, whether padding is required, optional or refused, and whether unused bits in the last
 * symbol must be zero. decoded_size is run beside decode, and the two must agree on the size as
 * well as on the error. The message texts and offsets are compared literally, so rewording an
 * error breaks these tests.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace {

using common::base64::Alphabet;
using common::base64::encode;
using common::base64::Padding;
using common::base64::PadRule;
using common::base64::Rules;
using common::base64::Tail;
using Kind = common::base64::DecodeError::Kind;

TEST(Base64, TheTestVectorsInBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string_view in, padded, bare;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg==", "Zm9vYg"},
               {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.padded) << c.in;
    EXPECT_EQ(encode(c.in, Alphabet::standard, Padding::without), c.bare) << c.in;
  }
  // These three bytes split into the six-bit values 62, 63, 62, 63, the two positions where the
  // alphabets differ.
  const std::string high("\xfb\xff\xbf", 3);
  EXPECT_EQ(encode(high), "+/+/");
  EXPECT_EQ(encode(high, Alphabet::url), "-_-_");
  EXPECT_EQ(common::base64::url_unpadded(std::string("\xff\xee", 2)), "_-4");
}

TEST(Base64, DecodesWhatItEncodesUnderEveryRule) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t len = 0; len <= 6; ++len) {
    // Joins bytes from the top and the bottom of the range, 250 to 255 and 0 to 5. The lengths run
    // 0, 2, 4 up to 12, which covers all three remainders modulo 3 and so every form of padding.
    const std::string bytes = all.substr(250, len) + all.substr(0, len);
    for (auto alphabet : {Alphabet::standard, Alphabet::url}) {
      const auto padded = encode(bytes, alphabet);
      const auto bare = encode(bytes, alphabet, Padding::without);
      for (auto tail : {Tail::canonical, Tail::loose}) {
        EXPECT_EQ(common::base64::decode(padded, {alphabet, PadRule::required, tail}), bytes);
        EXPECT_EQ(common::base64::decode(padded, {alphabet, PadRule::optional, tail}), bytes);
        EXPECT_EQ(common::base64::decode(bare, {alphabet, PadRule::optional, tail}), bytes);
        EXPECT_EQ(common::base64::decode(bare, {alphabet, PadRule::refused, tail}), bytes);
        EXPECT_EQ(common::base64::decoded_size(bare, {alphabet, PadRule::refused, tail}),
                  bytes.size());
      }
    }
  }
  // 512 bytes leave a remainder of 2 and 256 a remainder of 1, so these long inputs end in one and
  // two padding signs.
  EXPECT_EQ(common::base64::decode(encode(all + all)), all + all);
  EXPECT_EQ(common::base64::decode(encode(all)), all);
}

TEST(Base64, RefusesWhatTheRulesRefuseAndSaysWhere) {
  const Rules std_required{};
  const Rules std_optional{Alphabet::standard, PadRule::optional, Tail::canonical};
  const Rules std_refused{Alphabet::standard, PadRule::refused, Tail::canonical};
  const Rules url_loose{Alphabet::url, PadRule::optional, Tail::loose};
  const Rules std_loose{Alphabet::standard, PadRule::required, Tail::loose};
  // Offsets count from zero and symbols are given as unsigned byte values, so \xff is 255. Which
  // error wins is fixed too: "Zm9v Yg==" has nine characters and is reported as bad padding, not
  // as a bad space. A lone fifth symbol, as in "Zm9vY", holds six bits and cannot make a byte; it
  // is a padding error where padding is required and a length error where it is not.
  struct Case {
    std::string_view text;
    Rules rules;
    Kind kind;
    std::string_view message;
  } cases[] = {
      {"Zg", std_required, Kind::padding, "Invalid padding"},
      {"Zm9vY", std_required, Kind::padding, "Invalid padding"},
      {"Zg=", std_optional, Kind::padding, "Invalid padding"},
      {"Zm9=", std_refused, Kind::symbol, "Invalid symbol 61, offset 3."},
      {"Zg==Zg==", std_required, Kind::symbol, "Invalid symbol 61, offset 2."},
      {"Zg=a", std_required, Kind::symbol, "Invalid symbol 61, offset 2."},
      {"a===", std_required, Kind::symbol, "Invalid symbol 61, offset 1."},
      {"====", std_required, Kind::symbol, "Invalid symbol 61, offset 0."},
      {"Zm9v Yg==", std_required, Kind::padding, "Invalid padding"},
      {"Zm9vYg-_", std_required, Kind::symbol, "Invalid symbol 45, offset 6."},
      {"Zm9vYg+/", url_loose, Kind::symbol, "Invalid symbol 43, offset 6."},
      {"Zm9\xff", std_required, Kind::symbol, "Invalid symbol 255, offset 3."},
      {"Zm-", Rules{Alphabet::url, PadRule::refused, Tail::canonical}, Kind::last_symbol,
       "Invalid last symbol 45, offset 2."},
      {"Zh==", std_required, Kind::last_symbol, "Invalid last symbol 104, offset 1."},
      {"Zm9=", std_required, Kind::last_symbol, "Invalid last symbol 57, offset 2."},
      {"Zh", std_refused, Kind::last_symbol, "Invalid last symbol 104, offset 1."},
      {"Z", std_refused, Kind::length, "Invalid input length"},
      {"Zm9vY", url_loose, Kind::length, "Invalid input length"},
      {"Zm9vY===", std_optional, Kind::symbol, "Invalid symbol 61, offset 5."},
  };
  for (const auto& c : cases) {
    auto r = common::base64::decode(c.text, c.rules);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(common::base64::decoded_size(c.text, c.rules).error(), r.error()) << c.text;
  }
  // Loose decoding ignores the unused bits that canonical decoding refuses.
  EXPECT_EQ(common::base64::decode("Zh==", std_loose), "f");
  // Both 9 (111101) and - (111110) begin with the 1111 that completes the "o"; they differ only in
  // the two dropped bits.
  EXPECT_EQ(common::base64::decode("Zm9", url_loose), "fo");
  EXPECT_EQ(common::base64::decode("Zm-", url_loose), "fo");
  EXPECT_EQ(common::base64::decode(""), "");
  EXPECT_EQ(common::base64::decode("", std_refused), "");
}

}  // namespace
