/*
 * Turns per-bucket runtime figures into aligned text lines: keep_bucket narrows the list in place,
 * then format_summary_lines appends one line per entry to the caller's vector, built from
 * duration_text and verdict.
 */
#include "tools/test_runtime/summary.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace dorv::test_runtime::store {

void keep_bucket(std::vector<BucketSummary>& list, std::string_view bucket) {
  std::erase_if(list, [&](const BucketSummary& s) { return s.bucket != bucket; });
}

// Three scales: 999 gives "999ms", 1500 gives "1.5s" and 90000 gives "1m30s".
std::string duration_text(std::uint64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  double s = static_cast<double>(ms) / 1000.0;
  if (s < 60.0) return fmt::format("{:.1f}s", s);
  return fmt::format("{}m{:.0f}s", ms / 60000, static_cast<double>(ms % 60000) / 1000.0);
}

std::string_view verdict(const BucketSummary& s) {
  // Checked first, so four runs get no cost verdict however small their p90 is.
  if (s.n < 5) return "little history, prefer run-all";
  return s.p90_ms <= 30000 ? "cheap" : "expensive";
}

void format_summary_lines(const std::vector<BucketSummary>& entries,
                          std::vector<std::string>& out) {
  for (const auto& e : entries)
    out.push_back(fmt::format("{:<12} p50={:<9} p90={:<9} n={:<4} \u2192 {}", e.bucket,
                              duration_text(e.p50_ms), duration_text(e.p90_ms), e.n, verdict(e)));
}

}  // namespace dorv::test_runtime::store
