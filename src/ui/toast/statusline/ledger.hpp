#pragma once
// The usage ledger: when a launch's model traffic does not pass through the gateway, the status
// line counts the usage itself from the agent's transcripts. Every refresh is a new process, so
// the work is incremental and kept beside the launch's state file: `<n>.usage.state.json` (read
// positions, counted messages, running totals), `<n>.usage.json` (the last certain totals) and
// `<n>.usage.lock` (serialises the read-modify-write).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "ui/toast/statusline/state.hpp"

namespace dorv::toast::statusline {

struct LedgerCursor {
  std::uint64_t offset = 0;  // bytes of complete lines consumed
  std::string prefix_hash;   // the first min(offset, 4096) bytes
  std::string tail_hash;     // the min(offset, 4096) bytes that end at offset
  friend bool operator==(const LedgerCursor&, const LedgerCursor&) = default;
};

struct MessageCounts {
  std::uint64_t input = 0, created = 0, cached = 0, output = 0;
  friend bool operator==(const MessageCounts&, const MessageCounts&) = default;
};

struct SeenRecord {
  std::string source;  // file key of the transcript that last counted the message
  MessageCounts counts;
  friend bool operator==(const SeenRecord&, const SeenRecord&) = default;
};

struct Ledger {
  std::string launch_nonce;
  std::string conversation;
  std::map<std::string, LedgerCursor> files;
  std::map<std::string, SeenRecord> seen;
  bool uncertain = false;
  std::optional<StatusUsage> usage;
  std::optional<std::string> last_timestamp;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

struct UsageSnapshot {
  std::string launch_nonce;
  std::string conversation;
  std::uint64_t updated_ms = 0;
  StatusUsage usage;
  friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

// Bounds of one ledger: past them a message can no longer be told apart from one already
// counted, so the ledger turns uncertain instead of growing without end.
inline constexpr std::size_t kMaxLedgerFiles = 1024;
inline constexpr std::size_t kMaxLedgerSeen = 50000;

std::string ledger_json(const Ledger& l);
common::Result<Ledger> parse_ledger(std::string_view text);
std::string snapshot_json(const UsageSnapshot& s);
common::Result<UsageSnapshot> parse_snapshot(std::string_view text);

std::string sha256_hex(std::string_view bytes);
// The hex SHA-256 of exactly `length` bytes from `start`; an error on a short file or a failed
// read.
common::Result<std::string> hash_file_range(int fd, std::uint64_t start, std::uint64_t length);

enum class LockAttempt { locked, busy, error };
// One non-blocking attempt at an exclusive lock of the whole file.
LockAttempt try_lock_exclusive(int fd);

// The bytes put in place through a temporary sibling and one rename.
common::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The snapshot beside the state file, when it parses, belongs to `launch_nonce` and is at most
// 90 s old.
std::optional<UsageSnapshot> read_usage_snapshot(const std::filesystem::path& state_path,
                                                 std::string_view launch_nonce,
                                                 std::uint64_t now_ms);

// The state file read again still names `launch_nonce` and an owner that is running.
bool state_owner_confirmed(const std::filesystem::path& state_path, std::string_view launch_nonce);

// The usage to show for a live state without usage, counted from the payload's transcripts; none
// when it is not certain or not known yet (the status line then shows the model name only).
std::optional<StatusUsage> ledger_usage(const std::filesystem::path& state_path,
                                        std::string_view payload,
                                        const std::optional<std::string>& session_model,
                                        std::string_view launch_nonce,
                                        const std::optional<std::string>& provider_label,
                                        std::uint64_t now_ms);

}  // namespace dorv::toast::statusline
