#pragma once
// The daemon's frame lane: broker frames relayed by the process broker over its pipe connections.
// A frame read on the lane fails with the package's frame error; walkers of error chains (log
// lines, error reports) reach its inner error through frame_error_source.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include "common/error.hpp"

#include "ravelproc/broker_client.hpp"
#include "ravelproc/frame.hpp"
#include "ravelproc/stream.hpp"

namespace dorv::daemon::ravelproc_broker::frame_lane {

// The error of reading one frame on the lane: UnsupportedFramingVersion, FrameTooLarge,
// UnexpectedEof, Io or Decode.
using FrameLaneError = ravelproc::frame_v1::FrameError;

// The inner error of a frame-lane error, pointing into that error (valid while it lives).
using FrameErrorCause = std::variant<const common::IoError*, const ravelproc::wire::DecodeError*>;

// Io gives its input/output error, Decode its decoding error; the other variants have no cause.
std::optional<FrameErrorCause> frame_error_source(const FrameLaneError& error);

// The cause's own text, as an error chain prints it.
std::string cause_message(const FrameErrorCause& cause);

// The daemon's answer to one served frame: the reply payload and whether it acknowledged a
// shutdown.
using ServeFrame = std::function<std::pair<std::string, bool>(const ravelproc::broker::Frame&)>;

// The reply frame for a request frame: envelope version 1, kind 1, the request's protocol, id
// and trace texts, the given payload.
ravelproc::broker::Frame response_frame_for(const ravelproc::broker::Frame& request,
                                            std::string payload);

// One broker connection in frame-only mode: frames are classified, probes answered, served
// frames answered one at a time in order. Success when the peer closed between frames or a
// shutdown was answered (which sets `stop`).
common::Result<void, common::IoError> serve_frame_lane(
    ravelproc::FdStream& conn, const ravelproc::broker::BackendEndpointConfig& config,
    const ServeFrame& serve, std::atomic<bool>& stop);

}  // namespace dorv::daemon::ravelproc_broker::frame_lane
