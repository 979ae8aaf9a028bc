/*
 * Words the outcome of a size-cap pass as one line: cap disabled, total within the cap, or over it
 * with the eviction counts.
 */
#include "gc/gc/cli/tmp_cap.hpp"

#include <fmt/format.h>

#include "gc/gc/cli/gc_command.hpp"

namespace dorv::gc::cli {

std::string format_tmp_cap_summary(const TmpCapOutcome& o) {
  if (o.cap == 0) return "tmp: size cap disabled (tmp.max_bytes = 0).";
  // A total equal to the cap is within it, and a liveness problem is then not mentioned.
  if (o.total_bytes <= o.cap)
    return fmt::format("tmp: {} within the {} cap.", format_size(o.total_bytes),
                       format_size(o.cap));
  auto out = fmt::format(
      "tmp: {} over the {} cap; {} {} idle unit(s) ({}), kept {} live, {} unknown, {} failed.",
      format_size(o.total_bytes), format_size(o.cap),
      o.dry_run ? "--dry-run would evict" : "evicted", o.evicted, format_size(o.reclaimed_bytes),
      o.kept_live, o.kept_unknown, o.failed);
  if (o.liveness_unavailable) out += fmt::format(" Eviction blocked: {}.", *o.liveness_unavailable);
  return out;
}

}  // namespace dorv::gc::cli
