/*
 * Turns channel messages into as few writes as it can: each round takes one message, drains those
 * already waiting, and hands the writer a single frame. The compositor draws into that frame, or
 * the bytes are copied unchanged when there is no overlay.
 */
#include "ui/toast/compositor/overlay_thread.hpp"

#include <chrono>

namespace dorv::toast::compositor {
namespace {

using namespace std::chrono_literals;

bool drawing(const ToastCompositor* c) {
  return c && !c->overlay_absent();
}

void flush_pending(ToastCompositor* c, std::string& pending, std::string& frame, MonoTime now) {
  if (pending.empty()) return;
  if (drawing(c))
    frame += c->process_child_output(pending, now);
  else
    frame += pending;
  pending.clear();
}

}  // namespace

void handle_overlay_message(ToastCompositor* c, OverlayMessage message, std::string& pending,
                            std::string& frame, MonoTime now) {
  if (auto* out = std::get_if<OverlayOutput>(&message)) {
    pending += out->bytes;
    return;
  }
  const auto& r = std::get<OverlayResize>(message);
  flush_pending(c, pending, frame, now);
  if (!drawing(c)) return;
  c->resize(r.rows, r.cols, now, frame);
}

void run_overlay_thread(OverlayChannel& rx, const OverlayWriter& out,
                        std::optional<ToastCompositor> compositor) {
  ToastCompositor* c = compositor ? &*compositor : nullptr;
  // Without drawing there is nothing to age, so the thread sleeps until output comes.
  const bool wakes = drawing(c) && c->tier() != ToastTier::Off;
  std::string pending, frame;
  while (true) {
    auto message = wakes ? rx.recv_for(100ms) : rx.recv();
    // An empty receive on an open channel is a timeout and goes on to tick; on a closed one it
    // ends the loop.
    if (!message && rx.closed()) break;
    const auto now = std::chrono::steady_clock::now();
    frame.clear();
    if (!message) {
      frame = c->tick(now);
    } else {
      handle_overlay_message(c, std::move(*message), pending, frame, now);
      // Ten waiting chunks become one process_child_output call, unless a resize between them
      // forces an earlier flush.
      while (auto more = rx.try_recv())
        handle_overlay_message(c, std::move(*more), pending, frame, now);
      // Nothing stays pending after a round, so a later tick cannot draw ahead of output already
      // received.
      flush_pending(c, pending, frame, now);
    }
    if (!frame.empty()) out(frame);
  }
  if (drawing(c)) {
    auto erase = c->final_erase();
    if (!erase.empty()) out(erase);
  }
}

}  // namespace dorv::toast::compositor
