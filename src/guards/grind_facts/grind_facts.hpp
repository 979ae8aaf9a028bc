#pragma once
// The run facts of a /grind session as the guards read them: `~/.dorv/tmp/grind/<session id>.json`,
// fresh on every call, and the repository entry that applies to a working directory.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

namespace dorv::grind_facts {

struct NoSessionId {};
struct NoFactsFile {
  std::filesystem::path path;
};
struct StaleFacts {
  std::filesystem::path path;  // modified more than 72 hours ago
};
struct UnreadableFacts {
  std::filesystem::path path;
  std::string reason;
};
struct LoadedFacts {
  std::filesystem::path path;
  // An object; held behind a pointer so this header needs only the forward declaration.
  std::shared_ptr<nlohmann::json> facts;
};
using FactsOutcome =
    std::variant<NoSessionId, NoFactsFile, StaleFacts, UnreadableFacts, LoadedFacts>;

inline constexpr std::uint64_t kStaleSeconds = 259200;

// A valid id: 1 to 128 ASCII letters, digits, "-" or "_".
bool is_valid_session_id(std::string_view id);
// `<grind_dir>/<id>.json` for a valid id.
std::optional<std::filesystem::path> facts_path(const std::filesystem::path& grind_dir,
                                                std::string_view session_id);
// Moves an existing file's modification time to now; a missing file is left missing.
common::Result<void> touch_file(const std::filesystem::path& path);
// The session lock (`<id>.lock` beside the facts file) every writer of a session's grind files
// takes; held until the returned descriptor is closed. Waits at most 10 s.
common::Result<int> lock_session(const std::filesystem::path& lock_path);
FactsOutcome load_session_facts(const std::optional<std::string>& session_id);
FactsOutcome load_facts_file(const std::filesystem::path& path);

// The facts themselves without `repos`; otherwise the entry whose `repo` is the deepest ancestor
// of (or equal to) the working directory. The error is the reason text.
common::Result<nlohmann::json> select_repo_facts(const nlohmann::json& facts, std::string_view cwd);

// The feature pull request's number from `feature.pr`: a decimal number, or a string cut after
// its last "/" (a URL); only ASCII digits count.
std::optional<std::string> feature_pr_number(const nlohmann::json& facts);
// Appends {worktree, files} to the `tasks` of the checkout's facts under the session lock and
// replaces the file by rename; the new task's 1-based number.
common::Result<std::size_t> record_task(const std::filesystem::path& facts_path,
                                        const std::string& checkout,
                                        const std::vector<std::string>& files);
struct PrOwner {
  std::string session;
  std::uint64_t idle_secs = 0;
  bool own = false;
  friend bool operator==(const PrOwner&, const PrOwner&) = default;
};
// The sessions whose facts record the feature pull request `pr` (leading "#" ignored), by id.
std::vector<PrOwner> find_pr_owners(const std::filesystem::path& grind_dir, std::string_view pr,
                                    std::chrono::system_clock::time_point now);

}  // namespace dorv::grind_facts
