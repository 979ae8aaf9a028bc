#pragma once
// Keeps the trash folder under the `trash.max_bytes` cap by deleting its oldest entries. Each
// deletion is audited first and removes only a real folder directly inside the trash, relative
// to directory descriptors, so an entry swapped for a link is never followed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dorv::daemon::gc_service {

struct TrashCapReport {
  std::vector<std::pair<std::filesystem::path, std::string>> failures;
  std::uint64_t total_bytes = 0;
  std::uint64_t evicted = 0;
  std::uint64_t freed_bytes = 0;
};

// One pass over `trash_dir` with `cap` bytes at `now_unix`; entries trashed less than an hour
// ago are never taken. A missing or unreadable trash, or a cap of 0, gives an empty report.
// `before_remove` runs after an entry's audit line, just before its removal (tests use it to
// swap the entry under the sweep).
TrashCapReport trash_cap_pass(
    const std::filesystem::path& trash_dir, std::uint64_t cap, std::int64_t now_unix,
    const std::function<void(const std::filesystem::path&)>& before_remove = {});

// The lines a pass prints: the summary when something was evicted, then one per failure.
std::vector<std::string> trash_cap_lines(const TrashCapReport& report, std::uint64_t cap);

// The pass over the user's trash with the user's cap; every outcome goes to standard error.
void enforce_trash_cap();

}  // namespace dorv::daemon::gc_service
