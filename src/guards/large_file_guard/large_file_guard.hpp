#pragma once
// Once per launch, before the agent starts, the project is searched for tracked or visible source
// files of 40 kB or more, which agents struggle with; a short warning list goes to standard error.
// Sizes come from the git index when it can be read (small files are never opened), then from
// `git ls-files --debug`, and only without a git index from a walk limited to one second. The scan
// never changes the launch and every failure inside it is silent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dorv::large_file_guard {

using Path = std::filesystem::path;

inline constexpr std::uint64_t kLargeBytes = 40960;

struct LargeFileCandidate {
  std::string path;  // relative to the project root
  std::uint64_t size = 0;
  friend bool operator==(const LargeFileCandidate&, const LargeFileCandidate&) = default;
};
struct LargeFileReport {
  std::vector<LargeFileCandidate> listed;  // at most 4, largest first
  std::uint64_t total = 0;
  bool partial = false;
};

struct Candidates {
  std::vector<LargeFileCandidate> known_large;
  std::vector<std::string> unrecorded;  // paths whose size git did not record
};
struct NoRepository {};
struct IndexUnreadable {};
using IndexOutcome = std::variant<Candidates, NoRepository, IndexUnreadable>;

void scan_and_warn(const Path& root);
// The warning text of a report (empty when there is nothing to say).
std::string report_text(const LargeFileReport& report, bool colour);
bool is_source_file(const Path& path);
bool has_dependency_component(const Path& relative);
IndexOutcome index_candidates(const Path& root);
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> ls_files_entries(
    const Path& root);
Candidates filter_listed_entries(const std::vector<std::pair<std::string, std::uint64_t>>& pairs);
LargeFileReport finish_candidates(const Path& root, std::vector<LargeFileCandidate> known_large,
                                  const std::vector<std::string>& unrecorded);
LargeFileReport walk_scan(const Path& root);

// A git index (versions 2 to 4): each entry's path, mode and recorded size, in index order; none
// when the bytes are no index this reader understands.
struct IndexEntry {
  std::string path;
  std::uint32_t mode = 0;
  std::uint32_t size = 0;
};
std::optional<std::vector<IndexEntry>> read_git_index(std::string_view bytes);

}  // namespace dorv::large_file_guard
