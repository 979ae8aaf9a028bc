/*
 * Covers splitting and quoting of argument text, the bounds on configuration documents, and
 * SHA-256 over files and readers. Several limits are probed at the last accepted value and again
 * one past it, with input built so that only the limit under test can fire.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "vantor_api/config.hpp"
#include "vantor_api/sha256.hpp"

using namespace vantor_api;
using namespace vantor_api::config;
using V = std::vector<std::string>;

// Quoted and bare pieces that touch form one word, so a"b" gives ab. A "#" opens a comment only at
// the start of a word, backslash-newline vanishes, and a lone final backslash is kept. Inside
// double quotes \$ becomes $ while \n stays as two characters. A carriage return does not separate
// words.
TEST(ArgumentSource, SplittingTable) {
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      {"a\"b\" c 'd'", {"ab", "c", "d"}},
      {"a\"b\" c' 'd", {"ab", "c d"}},
      {"\"\"", {""}},
      {"# all comment\n", {}},
      {"x#y z", {"x#y", "z"}},
      {"a # tail\nb", {"a", "b"}},
      {"\\\nfoo", {"foo"}},
      {"end\\", {"end\\"}},
      {"\\", {"\\"}},
      {"\"a\\nb\"", {"a\\nb"}},
      {"\"\\$HOME\"", {"$HOME"}},
      {"a\\\nb", {"ab"}},
      {"a\rb", {"a\rb"}},
      {"'it'\\''s'", {"it's"}},
  };
  for (const auto& c : cases) {
    auto r = parse_argument_source(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(ArgumentSource, LimitsInOrder) {
  using C = ArgumentSourceError::Case;
  std::string exact(1'048'576, 'a');
  EXPECT_TRUE(parse_argument_source(exact));
  std::string over = exact + "\"";  // too long wins over the open quote
  EXPECT_EQ(parse_argument_source(over).error().which, C::TooLong);
  EXPECT_EQ(parse_argument_source(over).error().message(),
            "argument source exceeds 1048576 UTF-8 bytes");
  // The length 3 is needed because building the string from a plain literal would stop at the NUL
  // and pass just "a".
  EXPECT_EQ(parse_argument_source(std::string("a\0b", 3)).error().message(),
            "argument source contains a NUL character");
  EXPECT_EQ(parse_argument_source("'open").error().message(), "missing closing quote");
  EXPECT_EQ(parse_argument_source("\"a\\").error().which, C::QuoteLeftOpen);
  std::string words;
  // 16384 words of two bytes make 32768 bytes, far below the byte limit, so only the argument
  // count can be exceeded. The trailing space makes the extra "w" below a word of its own, number
  // 16385.
  for (int i = 0; i < 16384; ++i) words += "w ";
  EXPECT_EQ(parse_argument_source(words)->size(), 16384u);
  EXPECT_EQ(parse_argument_source(words + "w").error().message(),
            "argument source exceeds 16384 decoded arguments");
}

TEST(ArgumentSource, QuoteRoundTrips) {
  EXPECT_EQ(quote_argument("it's"), "'it'\\''s'");
  // The quoting closes, an escaped quote follows and the quoting reopens: 'it' is 4 characters, \'
  // is 2 and 's' is 3, which makes 9.
  EXPECT_EQ(quote_argument("it's").size(), 9u);
  EXPECT_EQ(quote_argument("plain-word"), "plain-word");
  EXPECT_EQ(quote_argument(""), "''");
  // The empty word matters here: without its '' form it would vanish when split again.
  for (std::string w : {"it's", "", "a b", "$x", "back\\slash", "tab\there", "new\nline", "~"}) {
    auto back = parse_argument_source(quote_argument(w));
    ASSERT_TRUE(back) << w;
    EXPECT_EQ(*back, V{w}) << w;
  }
}

TEST(Configuration, ParsesAndBounds) {
  auto v = parse_configuration("name = \"x\"\nn = 3\n[t]\nwhen = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<std::string>(v->get("name")->value), "x");
  EXPECT_EQ(std::get<int64_t>(v->get("n")->value), 3);
  EXPECT_EQ(std::get<ConfigDatetime>(v->get("t")->get("when")->value).text, "1979-05-27T07:32:00Z");
  EXPECT_EQ(parse_configuration("= broken").error().message(), "invalid TOML document");
  // A line of "#" is a valid TOML comment, so only the size limit can refuse this input.
  EXPECT_EQ(parse_configuration(std::string(1'048'577, '#')).error().message(),
            "configuration exceeds 1048576 UTF-8 source bytes");

  // a = [[[...]]]: the root is depth 0, `a` depth 1, each bracket one more.
  auto nested = [](int depth) {
    // nested(3) yields a = [[1]]: arrays at depths 1 and 2 and the integer at depth 3. The value
    // at depth 32 therefore sits inside 31 brackets.
    return "a = " + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "\n";
  };
  EXPECT_TRUE(parse_configuration(nested(32))) << "a value at depth 32 passes";
  EXPECT_EQ(parse_configuration(nested(33)).error().message(),
            "configuration exceeds value depth 32");

  auto values = [](int n) {  // root + one array + n-2 integers
    std::string s = "a = [";
    for (int i = 0; i < n - 2; ++i) s += "1,";
    // The comma left after the last integer is legal in a TOML array.
    return s + "]\n";
  };
  EXPECT_TRUE(parse_configuration(values(16384)));
  EXPECT_EQ(parse_configuration(values(16385)).error().message(),
            "configuration exceeds 16384 decoded values");
  // The plain reader accepts 20000 values, which shows that the count limit belongs to
  // parse_configuration.
  EXPECT_TRUE(toml_reader::parse_document(values(20000)));
  EXPECT_FALSE(toml_reader::parse_document("= broken"));
}

namespace {
// Reader over a string whose first call fails with Interrupted. Hashing through it succeeds only
// if hash_reader retries after that error.
struct StringReader : hash::sha256::Reader {
  std::string data;
  size_t off = 0;
  bool interrupt_once = true;
  explicit StringReader(std::string d) : data(std::move(d)) {}
  common::Result<size_t, common::IoError> read(std::span<char> buf) override {
    if (interrupt_once) {
      interrupt_once = false;
      return std::unexpected(common::IoError::custom(common::IoKind::Interrupted, "interrupted"));
    }
    // Once the data is used up n is 0, which is how the reader reports the end of input.
    size_t n = std::min(buf.size(), data.size() - off);
    std::copy_n(data.data() + off, n, buf.data());
    off += n;
    return n;
  }
};
}  // namespace

TEST(Sha256, FilesAndLimits) {
  using namespace hash::sha256;
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/vantor-hash-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto write = [&](const std::string& name, const std::string& data) {
    // The unnamed stream is destroyed at the end of this statement, so the data is flushed and
    // closed before the path is handed to hash_file.
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    return dir + "/" + name;
  };
  EXPECT_EQ(hash_file(write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_file(write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Read boundaries do not matter: the 65536- and 65537-byte files hash like one-shot input.
  for (size_t n : {65536u, 65537u}) {
    std::string data(n, 'q');
    StringReader r(data);
    auto whole = hash_reader(r, UINT64_MAX);
    ASSERT_TRUE(whole);
    EXPECT_EQ(hash_file(write("big" + std::to_string(n), data)), to_hex(*whole));
  }
  EXPECT_FALSE(hash_file(dir + "/missing"));
  StringReader ok3("abc");
  // Input of exactly the limit passes; a fourth byte below gives an error rather than a digest of
  // the first three.
  EXPECT_TRUE(hash_reader(ok3, 3));
  StringReader over("abcd");
  EXPECT_EQ(hash_reader(over, 3).error().message(), "SHA-256 input exceeds byte limit");
  std::filesystem::remove_all(dir);
}
