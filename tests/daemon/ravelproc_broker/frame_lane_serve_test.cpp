// The frame lane's connection loop over a real socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include "common/error.hpp"

#include <thread>

#include "daemon/ravelproc_broker/frame_lane.hpp"
#include "ravelproc/frame.hpp"

namespace lane = dorv::daemon::ravelproc_broker::frame_lane;
using ravelproc::broker::Frame;

namespace {

std::string frame_bytes(std::uint32_t protocol, std::string payload, std::uint64_t id) {
  Frame f;
  f.envelope_version = 1;
  f.payload_protocol = protocol;
  f.payload = std::move(payload);
  f.request_id = id;
  return *ravelproc::frame_v1::encode_frame(f);
}

struct Lane {
  int fds[2];
  ravelproc::broker::BackendEndpointConfig config;
  std::atomic<bool> stop{false};
  std::vector<std::string> served;
  Lane() {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    config.served_protocols = {0x7C4C};
  }
  ~Lane() { ::close(fds[1]); }
  common::Result<void, common::IoError> serve_then_close_after(const std::string& input) {
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::shutdown(fds[1], SHUT_WR);
    ravelproc::FdStream conn{ravelproc::Fd(fds[0])};
    return lane::serve_frame_lane(
        conn, config,
        [&](const Frame& f) {
          served.push_back(f.payload);
          return std::pair{"re:" + f.payload, f.payload == "shutdown"};
        },
        stop);
  }
  std::string replies() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

}  // namespace

TEST(FrameLaneServe, AnswersFramesInOrderAndEndsCleanly) {
  Lane l;
  auto r = l.serve_then_close_after(frame_bytes(0x7C4C, "a", 7) + frame_bytes(0x7C4C, "b", 8));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  EXPECT_EQ(l.served, (std::vector<std::string>{"a", "b"}));
  std::string out = l.replies();
  auto first = ravelproc::frame_v1::try_decode_frame(out);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->frame.payload, "re:a");
  EXPECT_EQ((*first)->frame.request_id, 7u);
  EXPECT_EQ((*first)->frame.kind, 1);
}

TEST(FrameLaneServe, RefusesWhatAFrameOnlyEndpointMustNotServe) {
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {"{\"op\":\"metrics\"}\n", "unexpected legacy classification on frame-only endpoint"},
      {frame_bytes(0x7C4C, "x", 1).substr(0, 4), "peer closed mid-frame"},
      {frame_bytes(0xAD01, "x", 1),
       "unexpected first-party frame on backend endpoint (payload_protocol 0xAD01)"},
      {frame_bytes(0x1234, "x", 1), "frame for unserved payload protocol 0x1234"},
  };
  for (const auto& c : cases) {
    Lane l;
    auto r = l.serve_then_close_after(c.input);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message().find(c.want) != std::string::npos, true) << r.error().message();
    EXPECT_TRUE(l.served.empty());
  }
}

TEST(FrameLaneServe, AShutdownAnswerSetsTheStopFlag) {
  Lane l;
  auto r =
      l.serve_then_close_after(frame_bytes(0x7C4C, "shutdown", 1) + frame_bytes(0x7C4C, "late", 2));
  EXPECT_TRUE(r);
  EXPECT_TRUE(l.stop.load());
  EXPECT_EQ(l.served, (std::vector<std::string>{"shutdown"}));
}
