#pragma once
// A DONE claim is never taken on the agent's word: an independent run of the same harness
// reviews the task against the work and answers with one verdict line. Approval ends the loop,
// rejection feeds the unmet criteria into the next iteration's prompt, anything else fails it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/command/loop_task.hpp"
#include "agents/foreground_runtime/prepare.hpp"
#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "runner/loop_files/loop_dashboard.hpp"

namespace dorv::runner_loop_verification {

struct Verdict {
  enum class Status { Complete, Incomplete } status = Status::Incomplete;
  std::string reason;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

struct VerificationFeedback {
  std::optional<std::string> criteria;
  bool restart_requested = false;
};

struct Claim {
  std::string text;
  bool from_file = false;
};

// What the verification of one claim needs of the launch: the prepared launch (settings file and
// environment) and the loop record holding the verifier command line.
struct VerifierLaunch {
  const foreground_runtime::PreparedBackendLaunch* prepared = nullptr;
  const command::loop_task::LoopRecord* loop = nullptr;
  // The longest wait for a verdict; the loop allows 300 s.
  std::chrono::seconds limit{300};
};

inline constexpr std::string_view kVerdictPrefix = "DORV_LOOP_VERDICT ";

// (stop, exit code): approved (true, 0), failed (true, 1), interrupted (true, 130); rejected or a
// restart requested: (false, 0).
std::pair<bool, std::int32_t> verify_done_claim(const launch_plan::LaunchPlan& plan,
                                                const VerifierLaunch& launch,
                                                std::uint32_t iteration, const Claim& claim,
                                                std::atomic<bool>& interrupted,
                                                VerificationFeedback& feedback,
                                                loop_files::LoopDashboard* dashboard);

std::vector<std::string> iteration_args(const launch_plan::LaunchPlan& plan,
                                        const command::loop_task::LoopRecord* loop,
                                        const VerificationFeedback& feedback);
common::Result<void> restore_done(const std::filesystem::path& done_path, std::string_view content);

common::Result<Verdict> parse_verdict(std::string_view json);
std::string verifier_prompt(std::string_view task, std::string_view claim);
// The answer text of a verifier output line when it is the harness's answer event.
std::optional<std::string> answer_text(launch_plan::HarnessKind harness, std::string_view line);
// The pending outcome an answer text gives: the verdict, or the failure text.
common::Result<Verdict> judge_answer(std::string_view answer);

}  // namespace dorv::runner_loop_verification
