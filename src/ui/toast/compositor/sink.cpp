/*
 * Hands one update to the target the sink holds, or drops it when there is none; for the status
 * file it first turns the queue's update types into the publisher's own.
 */
#include "ui/toast/compositor/sink.hpp"

namespace dorv::toast::compositor {

void post_toast(const ToastSink& sink, ToastUpdate update) {
  if (const auto* o = std::get_if<SinkOverlay>(&sink)) {
    if (o->queue) o->queue->post(update);
  } else if (const auto* s = std::get_if<SinkStatusFile>(&sink)) {
    if (!s->publisher) return;
    if (auto* up = std::get_if<Upsert>(&update)) {
      auto& t = up->toast;
      s->publisher->publish_toast(
          statusline::ToastUpsert{std::move(t.key), {std::move(t.text), t.severity, t.expires_at}});
    } else {
      s->publisher->publish_toast(statusline::ToastRemove{std::get<Remove>(update).key});
    }
  }
}

}  // namespace dorv::toast::compositor
