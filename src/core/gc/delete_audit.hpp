#pragma once
// The deletion audit log `gc-audit.jsonl` in the state directory: one compact JSON line per
// deletion that garbage collection or safe removal performs. Append-only.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

namespace dorv::gc::delete_audit {

// DORV_DAEMON_STATE_DIR (non-empty UTF-8) or <home>/.dorv/state, then `gc-audit.jsonl`.
std::optional<std::filesystem::path> audit_log_path();

// The line of one event: {"ts_ms","event","site","path","rule"} with the rule redacted.
std::string audit_line(std::uint64_t ts_ms, std::string_view event, std::string_view site,
                       const std::filesystem::path& path, std::string_view reason);

// Best effort: never fails its caller.
void append_audit_event(const std::filesystem::path& log, std::string_view event,
                        std::string_view site, const std::filesystem::path& path,
                        std::string_view reason);
// Event "delete" at the default log path; nothing when there is none.
void record_delete_event(std::string_view site, const std::filesystem::path& path,
                         std::string_view reason);
// The audited form: written and flushed before the deletion it covers; an error means the
// caller must not delete.
common::Result<void> append_audit_record(std::string_view site, const std::filesystem::path& path,
                                         std::string_view reason);

}  // namespace dorv::gc::delete_audit
