/*
 * Drives DeadlineSocket over connected Unix socket pairs and reads SO_RCVTIMEO back from the
 * kernel to see which timeout a read installed. The object under test gets end `a`, and the test
 * plays the peer on end `b`. A byte written to `b` beforehand lets a read return at once, so the
 * installed timeout can be inspected without waiting for it.
 */
#include "remote/remote_connect/transport.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dorv::remote_connect::transport {
namespace {

using namespace std::chrono_literals;

long receive_timeout_ms(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  // 1.5 s comes back as tv_sec 1 and tv_usec 500000, giving 1500. Zero is the kernel's value for
  // no timeout.
  return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    a = fds[0];
    b = fds[1];
  }
};

TEST(DeadlineSocket, TimeOutFollowsTheTimeLeft) {
  Pair p;
  DeadlineSocket s(p.a, std::chrono::steady_clock::now() + 1500ms);
  ASSERT_EQ(::write(p.b, "x", 1), 1);
  char buf[8];
  EXPECT_EQ(s.read(buf).value(), 1u);
  long ms = receive_timeout_ms(p.a);
  EXPECT_GT(ms, 1400);
  EXPECT_LE(ms, 1500);

  Pair q;
  DeadlineSocket tiny(q.a, std::chrono::steady_clock::now() + 200us);
  ASSERT_EQ(::write(q.b, "x", 1), 1);
  (void)tiny.read(buf);
  // Rounded up to 1 ms; the kernel reports it back in its own tick.
  EXPECT_GT(receive_timeout_ms(q.a), 0);
  EXPECT_LE(receive_timeout_ms(q.a), 10);
  ::close(p.b);
  ::close(q.b);
}

TEST(DeadlineSocket, NoTimeLeftAndNoDeadline) {
  Pair p;
  DeadlineSocket late(p.a, std::chrono::steady_clock::now());
  char buf[8];
  // The deadline has passed by the time of the read. It must fail before setsockopt, because a
  // zero timeout would mean waiting without limit.
  EXPECT_EQ(late.read(buf).error(), std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(receive_timeout_ms(p.a), 0);  // the socket was not touched
  Pair q;
  DeadlineSocket open(q.a, std::nullopt);
  EXPECT_EQ(open.write("hi").value(), 2u);
  EXPECT_EQ(receive_timeout_ms(q.a), 0);
  EXPECT_EQ(::read(q.b, buf, sizeof buf), 2);
  ::close(q.b);
  EXPECT_EQ(open.read(buf).value(), 0u);  // the peer closed
  ::close(p.b);
}

TEST(DeadlineSocket, ExpiringReadIsTimedOut) {
  Pair p;
  DeadlineSocket s(p.a, std::chrono::steady_clock::now() + 50ms);
  char buf[8];
  EXPECT_EQ(s.read(buf).error(), std::make_error_code(std::errc::timed_out));
  ::close(p.b);
}

}  // namespace
}  // namespace dorv::remote_connect::transport
