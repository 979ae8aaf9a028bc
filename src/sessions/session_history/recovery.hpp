#pragma once
// Continuing an earlier Claude Code session of this directory (`-c`, `-c N`, `--last`): the
// one-time import of the agent's own transcripts into the history, the choice of a session, and
// the decision to resume it natively, as a fork, or portably through a recovery text that a new
// session's SessionStart hook injects (built here from the old transcript within a token budget).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "core/session_history/index.hpp"
#include "sessions/session_history/transcript.hpp"

namespace dorv::session_history::recover {

inline constexpr std::string_view kRecoveryMarker =
    "[DORV RECOVERY CHECKPOINT \xE2\x80\x94 INCOMPLETE HISTORY]";

struct RecoveryFile {
  std::string context;
  Lineage lineage;
  friend bool operator==(const RecoveryFile&, const RecoveryFile&) = default;
};
std::string encode_recovery_file(const RecoveryFile& file);
common::Result<RecoveryFile> decode_recovery_file(std::string_view text);

struct RecoveryContext {
  std::string context;
  Lineage lineage;
  std::uint64_t context_tokens = 0;
};
// The error is the refusal text.
common::Result<RecoveryContext> build_recovery_context(
    const std::vector<transcript::TranscriptEntry>& entries, const std::string& source_session,
    const std::optional<std::string>& checkpoint, std::uint64_t budget);

enum class ResumeMode { Auto, Native, Portable };
struct ResumeRequest {
  std::string session_id;
  Route session_route;
  std::optional<Route> launch_route;
  std::optional<std::string> checkpoint;
  std::uint64_t session_tokens = 0;
  std::uint64_t budget = 0;
  ResumeMode mode = ResumeMode::Auto;
};
struct PlanNative {
  std::string session_id;
};
struct PlanFork {
  std::string session_id;
};
struct PlanPortable {
  std::string session_id;
  std::optional<std::string> checkpoint;
};
using ResumePlan = std::variant<PlanNative, PlanFork, PlanPortable>;
// The error is the refusal text.
common::Result<ResumePlan> plan_resume(const ResumeRequest& request);

// Every ASCII letter and digit kept, anything else "-" (twice outside the Basic Multilingual
// Plane): the agent's own folder name for a directory under its "projects" folder.
std::string projects_folder_name(const std::filesystem::path& dir);
common::Result<void, common::IoError> import_agent_sessions(const std::filesystem::path& state,
                                                            const std::filesystem::path& config,
                                                            const std::filesystem::path& cwd);
// Newest first, at most 30, each with its checkpoints; entries whose transcript is gone are
// left out.
std::vector<transcript::SessionEntryDetail> list_recent_sessions(const std::filesystem::path& state,
                                                                 std::string_view key);

// What the launch asks and what the continuation changes, taken from and given back to the
// command line by the entry.
struct ContinueOptions {
  std::optional<std::uint64_t> index;  // -c N
  bool last = false;
  ResumeMode mode = ResumeMode::Auto;
  std::optional<std::string> model;
  std::optional<Route> launch_route;  // when the launch names a provider
  // Results.
  std::optional<std::string> resume_session;
  std::vector<std::string> append_backend_args;
  std::optional<Route> adopt_route;  // the session's route, when the launch named none
  // The recovery file the new session's SessionStart hook reads (a portable continuation).
  std::optional<std::filesystem::path> recovery_file;
};
struct ContinueRequest {
  std::filesystem::path state;
  std::filesystem::path claude_config;
  std::filesystem::path cwd;
  bool interactive = false;
};
// The chooser of an interactive continuation: a choice, none when cancelled, or an I/O error.
struct SessionChoice {
  std::string session_id;
  enum class Kind { Full, Checkpoint, RecentHistory } kind = Kind::Full;
  std::string checkpoint;  // for Checkpoint
  friend bool operator==(const SessionChoice&, const SessionChoice&) = default;
};
using Chooser = std::function<common::Result<std::optional<SessionChoice>, common::IoError>(
    std::vector<transcript::SessionEntryDetail>)>;
struct Refusal {
  std::string text;  // "cancelled" ends the launch with 130 and no output
  std::string message() const { return text; }
};
// None when nothing changed; else the note for the user.
common::Result<std::optional<std::string>, Refusal> import_earlier_sessions(
    ContinueOptions& options, const ContinueRequest& request, const Chooser& choose);

}  // namespace dorv::session_history::recover
