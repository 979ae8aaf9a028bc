#pragma once
// The size cap of the session scratch root `<home>/.dorv/tmp`: over `tmp.max_bytes`, the oldest
// idle units go (audited first) until it fits; units a live session or process uses, or touched
// within six hours, stay, and nothing is evicted while liveness cannot be told.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/rm_tool/remove_tree.hpp"
#include "gc/gc/cli/tmp_cap.hpp"
#include "gc/rm_tool/census.hpp"

namespace dorv::rm_tool {

inline constexpr std::uint64_t kTmpCapDefaultBytes = 10737418240ull;
inline constexpr std::uint64_t kTmpUnitEntryBudget = 2000000;
inline constexpr std::int64_t kTmpUnitIdleSecs = 21600;

struct SessionTmpCapReport {
  gc::cli::TmpCapOutcome outcome;
  DeleteFailures failures;
  // What the root holds after the cap, when its walk read all of it: the usage refresh takes it
  // instead of walking the folder again.
  std::optional<std::uint64_t> measured_bytes;
};

struct CapCandidate {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> newest_unix;  // none: unreadable or too large to judge
  bool real_dir = false;
};

// Real folders at the first two levels are entered; everything at the third level, and whatever
// is not a real folder above it, is one unit. Depth first, in listing order.
std::vector<CapCandidate> collect_cap_candidates(const std::filesystem::path& root,
                                                 std::uint64_t budget = kTmpUnitEntryBudget);
// The bytes below `path` and its newest modification second; none when the budget ran out or a
// part could not be read.
std::pair<std::uint64_t, std::optional<std::int64_t>> size_and_newest_mtime(
    const std::filesystem::path& path, std::uint64_t budget = kTmpUnitEntryBudget);

// The cap over `root` with `cap` bytes and the given liveness references (gathered only when over
// the cap); a removal refuses without its audit line.
SessionTmpCapReport enforce_session_tmp_cap_at(
    const std::filesystem::path& root, std::uint64_t cap, std::int64_t now_unix, bool dry_run,
    const std::function<LivenessReferences()>& references);
// The cap of the session scratch root with `tmp.max_bytes` (10 GiB when unreadable); zeros
// without a home.
SessionTmpCapReport enforce_session_tmp_cap(bool dry_run);
// The fields of the daemon event "session_tmp_cap", in their order.
std::vector<std::pair<std::string, nlohmann::ordered_json>> cap_event_fields(
    const gc::cli::TmpCapOutcome& o);
// Receives the state folder (`<home>/.dorv/state`) and the outcome worth an event.
using CapEventSink =
    std::function<void(const std::filesystem::path& state_dir, const gc::cli::TmpCapOutcome& o)>;
// The daemon's run after a scratch sweep: the summary lines and the event when anything happened.
// The measured bytes of the report, when there are any.
std::optional<std::uint64_t> apply_session_tmp_cap_and_report(const CapEventSink& event = {});

}  // namespace dorv::rm_tool
