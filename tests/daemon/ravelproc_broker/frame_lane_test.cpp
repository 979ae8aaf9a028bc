#include "daemon/ravelproc_broker/frame_lane.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace dorv::daemon::ravelproc_broker::frame_lane;
using Kind = FrameLaneError::Kind;

TEST(FrameLaneError, OnlyIoAndDecodeHaveACause) {
  for (Kind k : {Kind::UnsupportedFramingVersion, Kind::FrameTooLarge, Kind::UnexpectedEof}) {
    FrameLaneError e{k};
    e.body_length = 1u << 30;
    e.cap = 16u << 20;
    EXPECT_FALSE(frame_error_source(e)) << e.debug();
  }

  FrameLaneError io{Kind::Io};
  io.io = common::IoError::os_error(EPIPE);
  auto cause = frame_error_source(io);
  ASSERT_TRUE(cause);
  // The wrapped error itself, not a copy of it.
  ASSERT_TRUE(std::holds_alternative<const common::IoError*>(*cause));
  EXPECT_EQ(std::get<const common::IoError*>(*cause), &io.io);
  EXPECT_EQ(cause_message(*cause), io.io.message());

  FrameLaneError decode{Kind::Decode};
  decode.decode.text = "Frame.request_id: truncated varint";
  cause = frame_error_source(decode);
  ASSERT_TRUE(cause);
  EXPECT_EQ(std::get<const ravelproc::wire::DecodeError*>(*cause), &decode.decode);
  EXPECT_EQ(cause_message(*cause), "Frame.request_id: truncated varint");
}

TEST(FrameLaneError, CauseOfARealTruncatedRead) {
  // A body announced as 3 bytes whose varint never ends fails to decode; its cause is the
  // decoder's error.
  std::string bad("\x01\x03\x00\x00\x00\x08\xff\xff", 8);
  auto r = ravelproc::frame_v1::try_decode_frame(bad);
  ASSERT_FALSE(r);
  auto cause = frame_error_source(r.error());
  ASSERT_EQ(r.error().kind, Kind::Decode) << r.error().debug();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause_message(*cause), r.error().decode.text);
}
