#pragma once
// The daemon's frame lane: broker frames relayed by the process broker over its pipe connections.
// A frame read on the lane fails with the package's frame error; walkers of error chains (log
// lines, error reports) reach its inner error through frame_error_source.
#include <optional>
#include <string>
#include <variant>

#include "ravelproc/frame.hpp"

namespace dorv::daemon::ravelproc_broker::frame_lane {

// The error of reading one frame on the lane: UnsupportedFramingVersion, FrameTooLarge,
// UnexpectedEof, Io or Decode.
using FrameLaneError = ravelproc::frame_v1::FrameError;

// The inner error of a frame-lane error, pointing into that error (valid while it lives).
using FrameErrorCause =
    std::variant<const ravelproc::OsError*, const ravelproc::wire::DecodeError*>;

// Io gives its input/output error, Decode its decoding error; the other variants have no cause.
std::optional<FrameErrorCause> frame_error_source(const FrameLaneError& error);

// The cause's own text, as an error chain prints it.
std::string cause_message(const FrameErrorCause& cause);

}  // namespace dorv::daemon::ravelproc_broker::frame_lane
