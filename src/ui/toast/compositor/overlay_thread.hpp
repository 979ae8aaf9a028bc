#pragma once
// The one writer of an interactive launch's screen: the agent's output chunks and the toast
// overlay's drawing go out together from this thread, so overlay bytes never land inside an agent
// chunk. It also wakes every 100 ms while the agent is quiet so toasts appear, age and expire.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/channel.hpp"
#include "ui/toast/compositor/compositor.hpp"

namespace dorv::toast::compositor {

struct OverlayOutput {
  std::string bytes;
};
struct OverlayResize {
  std::uint16_t rows = 0, cols = 0;
};
using OverlayMessage = std::variant<OverlayOutput, OverlayResize>;
using OverlayChannel = common::Channel<OverlayMessage>;
// Writes all bytes and flushes; failures are the writer's to ignore.
using OverlayWriter = std::function<void(std::string_view)>;

// One message into the batch: output accumulates in `pending`; a resize first moves what is
// pending into `frame` at the old size. A null or absent overlay only copies.
void handle_overlay_message(ToastCompositor* compositor, OverlayMessage message,
                            std::string& pending, std::string& frame, MonoTime now);

// Until the channel is closed and drained; then the final erase.
void run_overlay_thread(OverlayChannel& rx, const OverlayWriter& out,
                        std::optional<ToastCompositor> compositor);

}  // namespace dorv::toast::compositor
