#pragma once
// The documents of a `loop` run in <repo>/.dorv/loop/: the progress record info.json, the event
// log, the reminder, the operator inbox and its delivery into NEXT_MESSAGE.md, the task file, the
// .gitignore entry and the summary LOOP_DONE.md in the repository root.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace dorv::loop_files {

struct LoopIterationRecord {
  std::uint32_t iteration = 0;
  std::string start_time;
  std::optional<std::string> end_time;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
};

struct LoopInfo {
  std::string start_time;
  std::optional<std::string> end_time;
  std::uint32_t total_iterations = 0;
  std::uint32_t current_iteration = 0;
  bool completed = false;
  std::optional<std::string> error;
  std::vector<LoopIterationRecord> iterations;

  // The last record ends now with `exit_code` (and `error` when given).
  void finish_iteration(std::int32_t exit_code, std::optional<std::string> error);
  void finish(std::optional<std::string> error);
  std::string to_json() const;
  common::Result<void, common::IoError> write(const std::filesystem::path& path) const;
};

struct LoopArtifacts {
  std::filesystem::path repo;
  LoopInfo info;
  std::filesystem::path info_path;
};

// "YYYY-MM-DDTHH:MM:SSZ" of now, UTC.
std::string loop_timestamp();

LoopArtifacts open_loop_artifacts(const std::filesystem::path& repo,
                                  std::uint32_t total_iterations);
void begin_loop_iteration(LoopArtifacts& artifacts, std::uint32_t n);
// The driver's end of an iteration: the record, info.json, the log line.
void end_loop_iteration(LoopArtifacts& artifacts, std::uint32_t n, std::int32_t rc,
                        std::optional<std::string> error = std::nullopt);
void log_iteration_end(const std::filesystem::path& repo, std::uint32_t n, std::int32_t rc);
void append_loop_log(const std::filesystem::path& repo, std::string_view line);
void close_loop_artifacts(LoopArtifacts& artifacts, const std::string& label,
                          std::optional<std::string> error);

common::Result<std::filesystem::path, common::IoError> queue_loop_message(
    const std::filesystem::path& repo, std::string_view text);
// The number of messages delivered (0 when none were queued).
common::Result<std::size_t, common::IoError> deliver_inbox(const std::filesystem::path& repo,
                                                           std::uint32_t n);
void write_motivation(const std::filesystem::path& repo);
void ensure_loop_gitignore(const std::filesystem::path& repo);
// LOOP.md for a text task, a copy of an existing task file; nothing for GitHub tasks.
std::optional<std::filesystem::path> write_loop_task_file(const std::filesystem::path& repo,
                                                          const std::string& task);
std::vector<std::pair<std::filesystem::path, std::string>> loop_artifact_paths(
    const std::filesystem::path& repo, const std::vector<std::string>& names);

// The summary of an ended run (LOOP_DONE.md).
std::string render_loop_summary(const LoopInfo& info, const std::string& label);

}  // namespace dorv::loop_files
