/*
 * Serves one broker connection that speaks frames only. Input is gathered in a buffer and
 * classified; a probe gets its ready-made answer, and a frame goes to the serve callback, whose
 * payload is wrapped in a reply that echoes the request's id and is written before more input is
 * looked at. The two error helpers let a report of a frame error go on to the error inside it.
 */
#include "daemon/ravelproc_broker/frame_lane.hpp"
#include "common/error.hpp"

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

ravelproc::broker::Frame response_frame_for(const ravelproc::broker::Frame& request,
                                            std::string payload) {
  ravelproc::broker::Frame f;
  f.envelope_version = 1;
  f.kind = 1;
  f.payload_protocol = request.payload_protocol;
  f.request_id = request.request_id;
  f.traceparent = request.traceparent;
  f.tracestate = request.tracestate;
  f.payload = std::move(payload);
  return f;
}

namespace {
common::Result<void, common::IoError> write_whole(ravelproc::FdStream& conn, std::string_view b) {
  // A write may take fewer bytes than offered: of 10 bytes with 4 taken, the view keeps the last
  // 6. EINTR tries the same view again, and a write of 0 bytes is an error because the loop would
  // otherwise spin.
  while (!b.empty()) {
    auto n = conn.write(b.data(), b.size());
    if (!n) {
      if (n.error().code == EINTR) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0)
      return std::unexpected(
          common::IoError::custom(common::IoKind::WriteZero, "failed to write whole buffer"));
    b.remove_prefix(*n);
  }
  return {};
}
}  // namespace

common::Result<void, common::IoError> serve_frame_lane(
    ravelproc::FdStream& conn, const ravelproc::broker::BackendEndpointConfig& config,
    const ServeFrame& serve, std::atomic<bool>& stop) {
  using Kind = ravelproc::broker::BackendInput::Kind;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    // Classifying comes before reading, so several frames that arrived in one read are served from
    // the buffer. Each answered input must be erased by its consumed length, or it would be
    // classified again.
    auto in = ravelproc::broker::classify_backend_input(buffer, config);
    if (!in)
      return std::unexpected(common::IoError::custom(common::IoKind::Other, in.error().message()));
    switch (in->kind) {
      case Kind::NeedMore: {
        auto n = conn.read(chunk, sizeof chunk);
        if (n && *n > 0) {
          buffer.append(chunk, *n);
          continue;
        }
        // EPIPE and ECONNRESET count as a close by the peer, like a read of 0 bytes. With an empty
        // buffer that is a normal end; with bytes left over the peer stopped inside a frame.
        if (!n && n.error().code != EPIPE && n.error().code != ECONNRESET)
          return std::unexpected(n.error());
        if (!buffer.empty())
          return std::unexpected(
              common::IoError::custom(common::IoKind::UnexpectedEof, "peer closed mid-frame"));
        return {};
      }
      case Kind::Legacy:
        return std::unexpected(common::IoError::custom(
            common::IoKind::Other, "unexpected legacy classification on frame-only endpoint"));
      case Kind::ProbeAnswered:
        if (auto w = write_whole(conn, in->probe_response); !w) return w;
        buffer.erase(0, in->consumed);
        continue;
      case Kind::FrameToServe: {
        buffer.erase(0, in->consumed);
        auto [payload, shutdown] = serve(in->frame);
        auto bytes =
            ravelproc::frame_v1::encode_frame(response_frame_for(in->frame, std::move(payload)));
        if (!bytes)
          return std::unexpected(
              common::IoError::custom(common::IoKind::Other, bytes.error().message()));
        if (auto w = write_whole(conn, *bytes); !w) return w;
        // The flag is set after the reply was written; a failed write returns above and leaves it
        // unset.
        if (shutdown) {
          stop.exchange(true);
          return {};
        }
        continue;
      }
    }
  }
}

}  // namespace dorv::daemon::ravelproc_broker::frame_lane
