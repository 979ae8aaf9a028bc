#pragma once
// Killing process trees only while the recorded process is still the one that was recorded, so
// a pid reused by an unrelated process is never touched.
#include <cstdint>
#include <functional>
#include <map>

#include "core/process_scan/scan.hpp"
#include "daemon/wire/records.hpp"

namespace dorv::daemon::process_kill {

enum class Signal { Term, Kill };

// Descendants first (most recently found first), the root last.
void kill_tree_with_signal(const std::map<std::uint32_t, process_scan::ProcInfo>& table,
                           std::uint32_t pid, Signal signal);
// Nothing is sent unless `identity` names a running process with its recorded, non-zero start time.
void kill_identified_process_tree(const wire::ProcessIdentity& identity, Signal signal);
// The forced kill of `pid` and its descendants that `filter` accepts, each checked against its
// creation second in a fresh table.
void kill_process_tree_filtered(std::uint32_t pid,
                                const std::function<bool(std::uint32_t)>& filter);

}  // namespace dorv::daemon::process_kill
