#pragma once
// The one sentence that sums up a pass of the session-scratch size cap.
#include <cstdint>
#include <optional>
#include <string>

namespace dorv::gc::cli {

struct TmpCapOutcome {
  std::uint64_t cap = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t evicted = 0;
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t kept_live = 0;
  std::uint64_t kept_unknown = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> liveness_unavailable;
  bool dry_run = false;
};

std::string format_tmp_cap_summary(const TmpCapOutcome& o);

// One run of the cap as the gc command shows it: the outcome and what failed to go.
struct TmpCapRun {
  TmpCapOutcome outcome;
  std::optional<std::string> failure_summary;
};

}  // namespace dorv::gc::cli
