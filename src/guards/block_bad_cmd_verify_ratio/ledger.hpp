#pragma once
// The verify-ratio ledger: what one session has spent on editing against linting, building,
// testing and local CI, in one small JSON file under the state directory. Short-lived hook
// processes load it, change it and write it back while holding the session's lock file: in place
// under that lock, and replaced atomically when it could not be had.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/file_lock.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"

namespace dorv::block_bad_cmd_verify_ratio {

enum class VerifyKind : std::uint8_t { edit = 0, lint = 1, build = 2, test = 3, ci = 4, other = 5 };
inline constexpr std::array<std::string_view, 6> kKindNames = {"edit", "lint", "build",
                                                               "test", "ci",   "other"};
std::string_view kind_name(VerifyKind k);
std::optional<VerifyKind> kind_from_name(std::string_view name);
inline bool is_verification(VerifyKind k) {
  return k != VerifyKind::edit && k != VerifyKind::other;
}

struct Total {
  std::uint64_t calls = 0;
  std::uint64_t ms = 0;
  bool operator==(const Total&) const = default;
};
struct Pending {
  std::string id;
  VerifyKind kind = VerifyKind::other;
  std::uint64_t start_ms = 0;
  bool operator==(const Pending&) const = default;
};
using Totals = std::array<std::optional<Total>, 6>;  // by kind

struct Ledger {
  std::string window;  // "e" and "v" marks, oldest first, at most 30
  std::uint32_t quiet = 0;
  Totals totals;
  std::vector<Pending> pending;
  bool noted = false;
  bool escalated = false;
  std::vector<std::string> edit_pkgs;
  bool last_verify = false;
  std::uint32_t wide_single = 0;
  std::vector<std::string> seen;
  bool operator==(const Ledger&) const = default;
};

std::string encode_ledger(const Ledger& ledger);
// None when the text is not a ledger.
std::optional<Ledger> decode_ledger(std::string_view text);

std::filesystem::path ledger_path(const std::filesystem::path& state_dir,
                                  std::string_view session_id);
std::filesystem::path lock_path(const std::filesystem::path& ledger);

// The session's lock, held until destruction. Waiting for another holder is bounded (see
// kLockWait): a hook stuck on a dead holder must not hang the agent, so past the bound the caller
// goes on without the lock, as it does when the lock file cannot be opened.
inline constexpr std::chrono::milliseconds kLockWait{2000};
class LedgerLock {
 public:
  explicit LedgerLock(int fd) : fd_(fd) {}
  LedgerLock(LedgerLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LedgerLock& operator=(LedgerLock&&) = delete;
  LedgerLock(const LedgerLock&) = delete;
  ~LedgerLock();

 private:
  int fd_;
};
// Exclusive for the writers, which make the lock file (and its owner-only folder) when missing.
// Shared for a reader, which makes nothing: without a lock file no ledger was ever rewritten in
// place, and the reader goes on without the lock.
std::optional<LedgerLock> lock_ledger(const std::filesystem::path& ledger,
                                      std::chrono::milliseconds wait = kLockWait,
                                      file_lock::Mode mode = file_lock::Mode::exclusive);

struct LoadedLedger {
  Ledger ledger;
  bool read = false;  // the file could be read (a corrupt one gives the empty ledger)
};
// The ledger one update holds: `file` is opened in place under the session's lock when the
// caller holds it, else it goes the atomic road (see StateUpdate).
block_bad_cmd_state_files::StateUpdate open_ledger(
    const std::filesystem::path& ledger, const std::optional<LedgerLock>& lock,
    block_bad_cmd_state_files::StateCreate create =
        block_bad_cmd_state_files::StateCreate::if_missing);
LoadedLedger read_ledger(const block_bad_cmd_state_files::StateUpdate& file);
// Writes `value` through `file`; the folder is pruned after a first save.
bool save_ledger(block_bad_cmd_state_files::StateUpdate& file, const Ledger& value);
// Read without the lock, by the atomic road.
LoadedLedger load_ledger(const std::filesystem::path& ledger);

// The finished call's wall time added to its kind (PostToolUse and PostToolUseFailure).
void on_post_tool_use(const nlohmann::ordered_json& payload,
                      const std::optional<std::string>& session_id);
// Same, with the state directory and clock given.
void record_tool_finish(const std::filesystem::path& state_dir, std::string_view session_id,
                        std::string_view tool_use_id, std::uint64_t now);

// Verification's share of lint+build+test+ci+other wall time, from ten minutes of it on.
std::optional<std::uint32_t> wall_share_percent(const Totals& totals);
std::string duration_text(std::uint64_t ms);
// The per-kind table for `dorv session stats`; none when the session has no ledger file.
std::optional<std::string> session_breakdown(const std::filesystem::path& state_dir,
                                             std::string_view session_id);
inline std::optional<std::string> session_stats_report(const std::filesystem::path& state_dir,
                                                       std::string_view session_id) {
  return session_breakdown(state_dir, session_id);
}

// The payload's `tool_use_id`, else `toolUseId`, when a non-empty string.
std::optional<std::string> payload_tool_use_id(const nlohmann::ordered_json& payload);

}  // namespace dorv::block_bad_cmd_verify_ratio
