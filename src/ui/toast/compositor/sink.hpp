#pragma once
// Where a launch's toasts go: nowhere, into the queue the overlay draws from, or into the status
// file the agent's status line shows. Producers only post; cloning a sink shares its target.
#include <memory>
#include <variant>

#include "ui/toast/compositor/queue.hpp"
#include "ui/toast/statusline/publisher.hpp"

namespace dorv::toast::compositor {

struct SinkOff {};
struct SinkOverlay {
  std::shared_ptr<ToastQueue> queue;
};
struct SinkStatusFile {
  std::shared_ptr<statusline::StatusPublisher> publisher;
};
using ToastSink = std::variant<SinkOff, SinkOverlay, SinkStatusFile>;

void post_toast(const ToastSink& sink, ToastUpdate update);

}  // namespace dorv::toast::compositor
