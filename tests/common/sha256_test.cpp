#include "common/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  EXPECT_EQ(common::sha256::hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(common::sha256::hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  common::sha256::Hasher h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(common::sha256::to_hex(h.finish()), common::sha256::hex("abc"));
}

// A pipe stands for any descriptor: the reader hashes to the end and honours its cap exactly.
TEST(Sha256, DescriptorDigestAndItsCap) {
  auto through_pipe = [](const std::string& bytes, std::uint64_t limit) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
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
  EXPECT_TRUE(through_pipe(text, 5000));
  auto over = through_pipe(text, 4999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "SHA-256 input exceeds byte limit");
  EXPECT_FALSE(common::sha256::digest_fd(-1));
}

}  // namespace
