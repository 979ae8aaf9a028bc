/*
 * Computes SHA-256 digests and checks them against fixed vectors, against the sha256sum tool and
 * through a file descriptor. A Hasher takes its input in a series of updates, then finish gives
 * the digest, which to_hex turns into text. How the input is cut into updates must not change the
 * result, nor may the choice of mode.
 */
#include "common/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace {

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  EXPECT_EQ(common::sha256::hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(common::sha256::hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  common::sha256::Hasher h;
  h.update("a");
  // An empty update between two others must leave the state as it was.
  h.update("");
  h.update("bc");
  EXPECT_EQ(common::sha256::to_hex(h.finish()), common::sha256::hex("abc"));
}

// The published vectors, in both the accelerated and the plain rounds.
TEST(Sha256, PublishedVectorsInBothModes) {
  struct Case {
    std::string text;
    const char* hex;
  };
  // The 56-byte text is one byte too long for its padding to fit in the same block. The million
  // bytes are exactly 15625 blocks, so the padding takes a block of its own.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // On a machine with acceleration, the plain rounds would go untested unless asked for by name.
  for (auto mode :
       {common::sha256::Hasher::Mode::fastest, common::sha256::Hasher::Mode::portable}) {
    for (const auto& c : cases) {
      common::sha256::Hasher h(mode);
      h.update(c.text);
      EXPECT_EQ(common::sha256::to_hex(h.finish()), c.hex) << c.text.size() << " bytes";
    }
  }
}

// Lengths around the padding edges (55, 56, 63, 64, 119, 120 bytes ...) and a long odd one, fed
// whole and in uneven pieces, in both modes, give what coreutils' sha256sum gives for the bytes.
TEST(Sha256, AgreesWithSha256sumAcrossBlockEdges) {
  std::vector<std::size_t> lengths;
  // Padding needs a marker byte and an 8-byte length, so a 64-byte block has room for 55 bytes of
  // data: 55 fits in one block, 56 needs two. The filter keeps 0, 1, 54 to 65, 118 to 129 and 182
  // to 193.
  for (std::size_t n = 0; n <= 200; ++n)
    if (n % 64 <= 1 || n % 64 >= 54) lengths.push_back(n);
  lengths.push_back(100003);
  dorv::test::TempDir dir;
  const std::string file = (dir.path() / "bytes").string();
  for (std::size_t n : lengths) {
    std::string bytes;
    // The length is mixed in, so a shorter input is not simply the start of the next one.
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 131 + n) & 0xff));
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    // Closing flushes the buffered bytes, which sha256sum must find in the file.
    std::fclose(out);
    FILE* tool = ::popen(("sha256sum " + file).c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, tool), nullptr);
    ::pclose(tool);
    // The tool prints 64 digits and then the file name, which is cut off here.
    const std::string expected(line, 64);
    for (auto mode :
         {common::sha256::Hasher::Mode::fastest, common::sha256::Hasher::Mode::portable}) {
      common::sha256::Hasher whole(mode);
      whole.update(bytes);
      EXPECT_EQ(common::sha256::to_hex(whole.finish()), expected) << n << " bytes whole";
      common::sha256::Hasher pieces(mode);
      // Steps run 1, 4, 13, 40, 24, 73 and so on, from below a block to above it. The + 1 keeps a
      // step from being 0, which would loop forever, and substr shortens the last piece: for n =
      // 55 the pieces are 1, 4, 13 and 37.
      for (std::size_t at = 0, step = 1; at < n; at += step, step = step * 3 % 97 + 1)
        pieces.update(std::string_view(bytes).substr(at, step));
      EXPECT_EQ(common::sha256::to_hex(pieces.finish()), expected) << n << " bytes in pieces";
    }
  }
}

// A pipe stands for any descriptor: the reader hashes to the end and honours its cap exactly.
TEST(Sha256, DescriptorDigestAndItsCap) {
  auto through_pipe = [](const std::string& bytes, std::uint64_t limit) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Nobody reads yet, so the text must fit in the pipe's buffer or this write would block.
    // Closing the write end afterwards lets the reader see the end of input.
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fds[1]);
    auto d = common::sha256::digest_fd(fds[0], limit);
    ::close(fds[0]);
    return d;
  };
  std::string text(5000, 'x');
  auto whole = through_pipe(text, UINT64_MAX);
  ASSERT_TRUE(whole);
  EXPECT_EQ(common::sha256::to_hex(*whole), common::sha256::hex(text));
  // The limit is inclusive: 5000 bytes pass at 5000 and fail at 4999.
  EXPECT_TRUE(through_pipe(text, 5000));
  auto over = through_pipe(text, 4999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "SHA-256 input exceeds byte limit");
  EXPECT_FALSE(common::sha256::digest_fd(-1));
}

}  // namespace
