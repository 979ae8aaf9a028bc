#pragma once
// Launch records: one `launches/<launch id>.json` per agent launch in the state directory,
// written when the launch starts and rewritten with its exit. Files are 0600 in a 0700 folder and
// the folder keeps the 200 newest records.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::secret_redaction::logging {

inline constexpr std::size_t kMaxLaunchRecords = 200;

// Masks secrets in one text before it is kept; applied to `command`, `dorv_argv`,
// `failure_reason` and `metered_warning`.
using Redactor = std::function<std::string(std::string_view)>;
// The log redactor (secret_redaction::logging::redact_for_log), the redaction records get unless
// a caller needs another.
Redactor log_redactor();
inline constexpr std::size_t kMaxFailureReasonChars = 300;

// `<state dir>/launches/<launch id>.json`; an id that could leave the folder is refused.
common::Result<std::filesystem::path> launch_record_path(const std::filesystem::path& state_dir,
                                                         std::string_view launch_id);

// Writes the record (indented, its secret-bearing texts through `redact`), then bounds the
// folder to the 200 most recently written records.
common::Result<void> write_launch_record(const std::filesystem::path& state_dir,
                                         const launch_plan::LaunchRecord& record,
                                         const Redactor& redact = log_redactor());

// Up to 200 readable records, newest `launched_at_ms` first (a stable sort); files that are not
// exactly "*.json", cannot be read or do not decode are left out silently.
std::vector<launch_plan::LaunchRecord> list_launch_records(const std::filesystem::path& state_dir);

// Reads the launch's record, sets its exit time (now), exit code and failure reason (redacted and
// cut to 300 characters), and rewrites it. A file that cannot be read or decoded is left as it was
// and the error returned.
common::Result<void> record_launch_exit(const std::filesystem::path& state_dir,
                                        std::string_view launch_id, std::int32_t exit_code,
                                        std::optional<std::string> failure_reason,
                                        const Redactor& redact = log_redactor());

}  // namespace dorv::secret_redaction::logging
