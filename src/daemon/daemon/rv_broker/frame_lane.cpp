#include "daemon/daemon/rv_broker/frame_lane.hpp"

namespace dorv::daemon::ravelproc_broker::frame_lane {

std::optional<FrameErrorCause> frame_error_source(const FrameLaneError& error) {
  switch (error.kind) {
    case FrameLaneError::Kind::Io:
      return FrameErrorCause(&error.io);
    case FrameLaneError::Kind::Decode:
      return FrameErrorCause(&error.decode);
    case FrameLaneError::Kind::UnsupportedFramingVersion:
    case FrameLaneError::Kind::FrameTooLarge:
    case FrameLaneError::Kind::UnexpectedEof:
      break;
  }
  return std::nullopt;
}

std::string cause_message(const FrameErrorCause& cause) {
  return std::visit([](const auto* inner) { return inner->message(); }, cause);
}

}  // namespace dorv::daemon::ravelproc_broker::frame_lane
