#include "core/secret_redaction/logging/launch_records.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/clock.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/launch_plan/read.hpp"
#include "core/launch_plan/record_files.hpp"
#include "core/launch_plan/write.hpp"
#include "core/secret_redaction/logging/redact.hpp"
#include "core/secret_redaction/mask.hpp"
#include "core/state_paths.hpp"

namespace dorv::secret_redaction::logging {
namespace fs = std::filesystem;
using launch_plan::LaunchRecord;

namespace {

fs::path launches_dir(const fs::path& state_dir) {
  return state_dir / "launches";
}

// A launch record holds one launch's argv and environment: 16 MiB is far past any real one.
common::Result<std::string> read_whole(const fs::path& path) {
  auto bytes = common::read_file(path, 16 * common::kMiB);
  if (!bytes) return common::fail(bytes.error().message());
  return std::move(*bytes);
}

void bound_folder(const fs::path& folder) {
  auto files = launch_plan::list_json_files(folder);
  if (files.size() <= kMaxLaunchRecords) return;
  struct Entry {
    fs::path path;
    std::int64_t mtime;
  };
  std::vector<Entry> entries;
  entries.reserve(files.size());
  // A file whose time cannot be read counts as written at the epoch, so it goes first.
  for (auto& f : files) entries.push_back({f, launch_plan::modified_unix_nanos(f).value_or(0)});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (std::size_t i = 0; i + kMaxLaunchRecords < entries.size(); ++i) {
    std::error_code ec;
    fs::remove(entries[i].path, ec);
  }
}

}  // namespace

Redactor log_redactor() {
  return [](std::string_view text) { return redact_for_log(text); };
}

common::Result<fs::path> launch_record_path(const fs::path& state_dir, std::string_view launch_id) {
  if (launch_id.empty() || launch_id == "." || launch_id == ".." ||
      launch_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return common::fail("invalid launch id: " + std::string(launch_id));
  }
  return launches_dir(state_dir) / (std::string(launch_id) + ".json");
}

common::Result<void> write_launch_record(const fs::path& state_dir, const LaunchRecord& record,
                                         const Redactor& redact) {
  auto path = launch_record_path(state_dir, record.id);
  if (!path) return std::unexpected(path.error());
  LaunchRecord kept = record;
  for (auto& arg : kept.command) arg = redact(arg);
  for (auto& arg : kept.dorv_argv) arg = redact(arg);
  if (kept.failure_reason) kept.failure_reason = redact(*kept.failure_reason);
  if (kept.metered_warning) kept.metered_warning = redact(*kept.metered_warning);
  auto text = launch_plan::launch_record_to_json(kept);
  if (!text) return std::unexpected(text.error());
  if (auto w = state_paths::write_file_atomic(*path, *text); !w)
    return common::fail("cannot write " + path->string() + ": " + w.error().message());
  bound_folder(launches_dir(state_dir));
  return {};
}

std::vector<LaunchRecord> list_launch_records(const fs::path& state_dir) {
  std::vector<LaunchRecord> records;
  for (const auto& path : launch_plan::list_json_files(launches_dir(state_dir))) {
    auto bytes = read_whole(path);
    if (!bytes) continue;
    auto record = launch_plan::launch_record_from_slice(*bytes);
    if (!record) continue;
    records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.launched_at_ms > b.launched_at_ms;
  });
  if (records.size() > kMaxLaunchRecords) records.resize(kMaxLaunchRecords);
  return records;
}

common::Result<void> record_launch_exit(const fs::path& state_dir, std::string_view launch_id,
                                        std::int32_t exit_code,
                                        std::optional<std::string> failure_reason,
                                        const Redactor& redact) {
  auto path = launch_record_path(state_dir, launch_id);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_whole(*path);
  if (!bytes) return std::unexpected(bytes.error());
  auto record = launch_plan::launch_record_from_slice(*bytes);
  if (!record) return common::fail(record.error().message());
  record->exited_at_ms = common::unix_ms_now();
  record->exit_code = exit_code;
  if (failure_reason) {
    // Cut after redaction, at a character boundary, so no half of a secret survives the cut.
    std::string text = redact(*failure_reason);
    std::size_t at = 0, chars = 0;
    while (at < text.size() && chars < kMaxFailureReasonChars) {
      std::size_t len = common::utf8::sequence_length(text, at);
      at += len == 0 ? 1 : len;
      ++chars;
    }
    text.resize(at);
    failure_reason = std::move(text);
  }
  record->failure_reason = std::move(failure_reason);
  return write_launch_record(state_dir, *record, redact);
}

}  // namespace dorv::secret_redaction::logging
