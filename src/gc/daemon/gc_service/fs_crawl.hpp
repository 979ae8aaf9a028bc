#pragma once
// The resumable crawl of the home folder for repositories the GC service was never told of: each
// pass looks at about 50000 directory entries, keeps the directories still to be listed in a
// state file, and starts a new walk no sooner than seven days after one completed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::gc_service {

struct CrawlState {
  std::vector<std::string> stack;  // the last one is listed next
  std::uint64_t last_complete_unix = 0;
  friend bool operator==(const CrawlState&, const CrawlState&) = default;
};
strict_json::Status read_json(strict_json::Reader& r, CrawlState& o);
void write_json(strict_json::Writer& w, const CrawlState& o);
common::Result<CrawlState> parse_crawl_state(std::string_view text);
std::string crawl_state_json(const CrawlState& s);

inline constexpr std::uint64_t kCrawlBudget = 50000;
inline constexpr std::uint64_t kCrawlInterval = 604800;

// Main repository root -> the folder where its `.git` entry was seen.
using RepoHints = std::map<std::string, std::string>;
using SendRepoHints = std::function<void(RepoHints)>;

// Whether the walk never enters a folder of this name.
bool crawl_skips_name(std::string_view name);

// Advances the walk by one pass over `state` (at most `budget` entries, plus the rest of the
// folder in progress) from `home`; the finds.
RepoHints crawl_step(CrawlState& state, const std::filesystem::path& home, std::uint64_t now_unix,
                     std::uint64_t budget = kCrawlBudget);

// The pass: `roots` extended by the repositories found, which also go to `send`.
std::vector<std::string> crawl_filesystem_for_repos(
    std::vector<std::string> roots, const std::optional<std::filesystem::path>& state_path,
    const std::optional<std::filesystem::path>& home, std::uint64_t now_unix,
    const SendRepoHints& send, std::uint64_t budget = kCrawlBudget);

}  // namespace dorv::daemon::gc_service
