#pragma once
// The status state of one launch: one small JSON document at `<state dir>/toasts/<n>.json`,
// rewritten whole by the launch's publisher and read by the status-line command and the usage
// ledger from other processes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::toast::statusline {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // creation time, whole seconds since the Unix epoch
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

enum class Severity { info, warn, alert };

struct StatusToast {
  std::string text;
  Severity severity = Severity::info;
  std::optional<std::uint64_t> expires_ms;
  friend bool operator==(const StatusToast&, const StatusToast&) = default;
};

struct StatusUsage {
  std::string provider;
  std::string model;
  std::uint64_t request_count = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t uncached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::string cache_health;
  std::uint64_t generation = 0;
  friend bool operator==(const StatusUsage&, const StatusUsage&) = default;
};

// Secret tokenisation counts; `kinds` is ordered by byte order of the names.
struct Counts {
  std::map<std::string, std::uint64_t> kinds;
  std::uint64_t unknown_tokens = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct EffortEvent {
  std::uint64_t ms = 0;
  std::string level;
  bool agent = false;
  friend bool operator==(const EffortEvent&, const EffortEvent&) = default;
};

struct StatusState {
  std::uint64_t updated_ms = 0;
  std::optional<ProcessIdentity> owner_identity;
  std::string launch_nonce;
  std::optional<std::string> provider_label;
  std::optional<StatusToast> toast;
  std::optional<StatusUsage> usage;
  std::optional<Counts> redaction;
  std::vector<EffortEvent> efforts;  // oldest first
  friend bool operator==(const StatusState&, const StatusState&) = default;
};

// `<state dir>/toasts/<pid>.json`; nothing is created.
std::filesystem::path toast_file_path(const std::filesystem::path& state_dir, std::uint32_t pid);
// A sibling of the state file: its extension "json" replaced by `extension` ("usage.json").
std::filesystem::path sibling_path(const std::filesystem::path& state_file,
                                   std::string_view extension);

// The compact document, members in their fixed order, `efforts` only when not empty.
std::string status_state_json(const StatusState& s);
// The document back; an error for text that is not JSON, a wrong type, a missing required member
// or a repeated one.
common::Result<StatusState> parse_status_state(std::string_view text);
// The state in the file, or none when the file is missing, unreadable or rejected.
std::optional<StatusState> read_status_state(const std::filesystem::path& path);

// Stores the document: the folder made, the bytes written to a temporary of this writer and
// renamed over the file, so a reader sees the old document or the new one.
common::Result<void> store_status_state(const std::filesystem::path& path, const StatusState& s);

std::string_view severity_name(Severity s);

}  // namespace dorv::toast::statusline
