/*
 * Drives write_all against real descriptors: a pipe, a regular file, a socket whose peer has
 * closed and a closed pipe end. Success is judged by the bytes that arrive, failure by a false
 * return together with errno.
 */
#include "common/write_all.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(WriteAll, DeliversEveryByteThroughPartialWrites) {
  // A pipe takes 64 KiB at a time: a larger buffer goes out in several writes.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string big(1 << 20, 'x');
  std::string got;
  // The reader must run beside the writer: 1 MiB overfills the pipe, and a blocking write would
  // wait for ever. Its loop ends when read returns 0, so p[1] has to be closed before the join.
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  });
  EXPECT_TRUE(common::write_all(p[1], big));
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got.size(), big.size());
}

TEST(WriteAll, ARegularFileTakesEveryByteWithoutTheSocketAttempt) {
  char name[] = "/tmp/dorv-write-all-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string big(3 << 20, 'y');
  EXPECT_TRUE(common::write_all(fd, big, common::Descriptor::file));
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(big.size()));
  ::close(fd);
  ::unlink(name);
}

TEST(WriteAll, AVanishedSocketPeerIsEpipeNotASignal) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  ::close(s[1]);
  // Without care this write raises SIGPIPE, which ends the test binary.
  errno = 0;
  EXPECT_FALSE(common::write_all(s[0], "hello"));
  EXPECT_EQ(errno, EPIPE);
  ::close(s[0]);
}

TEST(WriteAll, AClosedDescriptorReportsItsErrno) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ::close(p[1]);
  // Cleared so that a stale value cannot satisfy the EBADF check.
  errno = 0;
  EXPECT_FALSE(common::write_all(p[1], "x"));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
