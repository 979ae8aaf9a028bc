#pragma once
// The launch reaper's engine: the tracking state of the processes below the launcher, the process
// graph with roles, the decisions for an exited tool shell, deferrals, the reconcile plan, and
// the classification of what is left when the launch ends. Deciding is pure: the probes come in
// as facts, and the caller carries the decisions out.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/orphan_reaper/spare.hpp"
#include "core/reap_log/decision.hpp"
#include "core/reap_log/records.hpp"

namespace dorv::platform::windows::job_orphan_reaper {

using Identity = reap_log::Identity;  // (pid, creation second)

struct TrackedProcess {
  std::optional<std::uint64_t> exited_at_ms;  // the reaper clock when its exit was first seen
  std::string image_name;
  std::uint64_t start_time = 0;  // whole seconds since the Unix epoch; 0 when unreadable
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  bool alive = true;
  friend bool operator==(const TrackedProcess&, const TrackedProcess&) = default;
};

inline constexpr std::size_t kAbandonedCap = 256;
inline constexpr std::uint32_t kMetadataAttempts = 10;
inline constexpr std::uint64_t kPruneAfterMs = 5000;
inline constexpr std::uint64_t kNoRoleTtlMs = 3000;
inline constexpr std::uint64_t kNoClientsTtlMs = 60000;

struct ReaperState {
  std::map<std::uint32_t, TrackedProcess> tracked;
  std::set<std::uint32_t> pending_metadata;
  std::map<std::uint32_t, std::uint32_t> metadata_attempts;
  std::set<Identity> finalized, no_clients_seen;
  std::map<Identity, std::uint64_t> deferrals;
  std::deque<Identity> abandoned;  // oldest first, at most kAbandonedCap, no duplicates
};

// The text after the last "\" or "/" (empty when the image ends with one).
std::string_view image_file_name(std::string_view image);
bool is_bash_image(std::string_view image);
bool is_unfinalized_exited_shell(const std::set<Identity>& finalized, const TrackedProcess& p);

void record_new_process(ReaperState& s, std::uint32_t pid,
                        const std::optional<TrackedProcess>& metadata);
// True when the pid was still waiting for its metadata (a give-up the caller logs).
bool record_process_exit(ReaperState& s, std::uint32_t pid,
                         const std::optional<TrackedProcess>& metadata, std::uint64_t now_ms);
// The pids given up after their tenth retry.
std::vector<std::uint32_t> expire_pending_metadata(ReaperState& s);
void prune_tracking_state(ReaperState& s, std::uint64_t now_ms);

// An agent process the launcher started: the images its own executable shows as.
struct BackendRoot {
  std::vector<std::string> images;  // lower-case file names
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const BackendRoot&, const BackendRoot&) = default;
};
// The executable's file name, ASCII lower-cased, ".exe" added unless present; for "claude.exe"
// also "node.exe".
BackendRoot new_backend_root(std::uint32_t pid, std::string_view executable,
                             std::uint64_t start_time);

enum class ProcessRole {
  BackendRoot,
  BackendBootstrap,
  AgentHost,
  ToolShellRoot,
  ShellHandoff,
  Client
};
std::string_view role_text(ProcessRole r);

struct ProcessGraph {
  std::map<std::uint32_t, TrackedProcess> by_pid;
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;  // ascending
  std::map<std::uint32_t, ProcessRole> roles;
};
ProcessGraph build_process_graph(const std::map<std::uint32_t, TrackedProcess>& tracked,
                                 const std::vector<BackendRoot>& roots);

using ProtectionReasons = std::map<std::uint32_t, reap_log::ReapReason>;
ProtectionReasons protection_reasons(const ProcessGraph& g,
                                     const orphan_reaper::ProtectionFacts& facts);
// What to do with what the exited shell `trigger` left behind; empty when it is no tool shell.
std::vector<reap_log::ReapDecision> decide_for_shell_exit(const ProcessGraph& g,
                                                          const ProtectionReasons& reasons,
                                                          std::uint32_t trigger);

bool deferral_expired(std::map<Identity, std::uint64_t>& deferrals, const Identity& id,
                      std::uint64_t now_ms, std::uint64_t ttl_ms);
void abandon_identity(ReaperState& s, const Identity& id);

struct CandidateOutcome {
  enum class Kind { NothingYet, Decisions, Expired } kind = Kind::NothingYet;
  std::vector<reap_log::ReapDecision> decisions;
};
CandidateOutcome evaluate_candidate(const ProcessGraph& g, const ProtectionReasons& reasons,
                                    ReaperState& s, std::uint32_t pid, std::uint64_t now_ms,
                                    bool quiet);

// One reconcile pass's deciding half, run under the state's lock.
struct ReconcilePlan {
  std::vector<std::vector<reap_log::ReapDecision>> decision_lists;
  std::vector<TrackedProcess> expired;  // shells whose deferral ran out
  ProtectionReasons reasons;
  std::size_t known = 0, candidates = 0;
};
// `facts_for` builds the protection facts for the live tracked processes (pid, creation second).
using FactsBuilder = std::function<orphan_reaper::ProtectionFacts(
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>&)>;
ReconcilePlan plan_reconcile(ReaperState& s, const std::vector<BackendRoot>& roots,
                             const FactsBuilder& facts_for, std::uint64_t now_ms, bool quiet);

// The spare set of one shell's decisions: every protected pid and every spared candidate.
std::set<std::uint32_t> spare_set(const std::vector<reap_log::ReapDecision>& decisions,
                                  const ProtectionReasons& reasons);

// What is left of the launch when it ends: each member spared under a class name or killed as
// "job_member". A member without a known image is still classified by pid, so a declared daemon
// or a listening server is spared even then.
struct MemberVerdict {
  std::uint32_t pid = 0;
  std::optional<std::string> image_name;
  std::optional<std::string> spared_as;  // the class name; none: kill
};
std::vector<MemberVerdict> classify_job_members(
    const std::vector<std::uint32_t>& members, const std::map<std::uint32_t, std::string>& names,
    const std::function<orphan_reaper::ProtectionFacts(const std::vector<std::uint32_t>&)>&
        facts_for,
    const std::vector<std::string>& spare_images);

}  // namespace dorv::platform::windows::job_orphan_reaper
