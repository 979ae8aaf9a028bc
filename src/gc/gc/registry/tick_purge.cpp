#include "gc/gc/registry/tick_purge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/ascii.hpp"

namespace dorv::gc::registry {

namespace reg = dorv::gc::registry;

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
    if (p.duration) op.duration = std::string(*p.duration);
    op.dry_run = false;
    note(report_tick_purge(p.kind, call(std::move(op))));
  }
}

std::vector<std::string> tracked_roots(std::vector<reg::ListRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const reg::ListRow& a, const reg::ListRow& b) {
    return a.created_unix > b.created_unix;
  });
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string root = r.path;
    if (r.repo_root)
      if (auto t = common::ascii::trim(*r.repo_root); !t.empty()) root = std::string(t);
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(std::move(root));
  }
  return out;
}

void run_disk_check(
    const common::Result<std::vector<reg::ListRow>, std::string>& rows, std::uint64_t warn_bytes,
    const std::function<common::Result<std::uint64_t, std::string>(const std::filesystem::path&)>&
        free_space,
    const std::function<void(std::string_view)>& note) {
  if (!rows) {
    note(fmt::format("gc tick disk: failed to list tracked roots: {}", rows.error()));
    return;
  }
  constexpr double kGiB = 1073741824.0;
  for (const auto& root : tracked_roots(*rows)) {
    auto free = free_space(root);
    if (!free) {
      note(fmt::format("gc tick disk: failed to sample free space for {}: {}", root, free.error()));
      continue;
    }
    if (*free < warn_bytes)
      note(fmt::format("gc tick disk: {} has {:.2f} GB free, below warn threshold {:.2f} GB", root,
                       static_cast<double>(*free) / kGiB, static_cast<double>(warn_bytes) / kGiB));
  }
}

}  // namespace dorv::gc::registry
