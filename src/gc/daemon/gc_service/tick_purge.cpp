/*
 * Sends a fixed list of purges one at a time through `call` and turns each reply into one line for
 * `note`. A reply is reported before the next purge goes out, and an error reply does not stop the
 * rest.
 */
#include "gc/daemon/gc_service/tick_purge.hpp"

#include <fmt/format.h>

namespace dorv::daemon::gc_service {

namespace reg = gc::registry;

std::string report_tick_purge(std::string_view kind, const reg::GcReply& reply) {
  if (const auto* s = std::get_if<reg::reply::PurgeStarted>(&reply))
    return fmt::format("gc tick {}: dispatched {}, skipped {}", kind, s->dispatched, s->skipped);
  if (const auto* e = std::get_if<reg::reply::Error>(&reply))
    return fmt::format("gc tick {}: error: {}", kind, e->message);
  return fmt::format("gc tick {}: error: unexpected gc reply: {}", kind, reg::debug_render(reply));
}

void run_tick_purges(const std::function<reg::GcReply(reg::GcOp)>& call,
                     const std::function<void(std::string_view)>& note) {
  for (const auto& p : kTickPurges) {
    reg::op::Purge op;
    op.kind = std::string(p.kind);
    // Without a duration the field keeps the default of a fresh `Purge`.
    if (p.duration) op.duration = std::string(*p.duration);
    op.dry_run = false;
    note(report_tick_purge(p.kind, call(std::move(op))));
  }
}

}  // namespace dorv::daemon::gc_service
