#pragma once
// Workflow calls of a /grind graph run: launches and resumes rely on the agent CLI's branch-local
// native caches (runtime 2.1.306 on), and a resume is safe only when it continues the very run
// that produced the cache. Calls that would break either rule are refused.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/block_bad_cmd/hook_call.hpp"
#include "guards/block_bad_cmd_grind_resume_origin/resume_origin.hpp"

namespace dorv::block_bad_cmd_grind_caps {

using RuntimeVersion = block_bad_cmd_grind_resume_origin::Version;

inline constexpr std::string_view kRuntimeRefusal =
    "Graph resumption requires Claude Code >= 2.1.306 with branch-local native caches; this "
    "session's runtime is older or could not be verified. Keep orchestration_resume and its "
    "deferred manifest, report the missing capability, and do not run Finish or replay completed "
    "work. Updating the harness does not migrate an old run's cache.";
inline constexpr std::string_view kProvenanceRefusal =
    "Graph resume refused: the originating Workflow cache has no verified supported-runtime "
    "receipt or the arguments do not match its native deferred manifest. A runtime upgrade does "
    "not migrate old cache keys. Keep orchestration_resume and its manifest; report unsupported "
    "cache provenance. Do not run Finish, bypass the refusal, or restart completed goals.";
inline constexpr std::string_view kEpochsRefusal =
    "Initial graph launches cannot advance gateEpochs. Resume the completed native run using its "
    "own deferred manifest.";

// The call's tool input holds an object at args.orchestration, or the run facts hold one.
bool is_graph_call(const block_bad_cmd::HookToolCall& call, const nlohmann::json* run_facts);

// The waits between transcript probes; tests shorten them.
using ProbeSleep = std::function<void(std::chrono::milliseconds)>;

std::optional<std::string> check_graph_resume(const block_bad_cmd::HookToolCall& call,
                                              const nlohmann::json* run_facts,
                                              const ProbeSleep& sleep = {});
// The runtime version of the session's latest transcript line that carries one.
std::optional<RuntimeVersion> session_runtime_version(const block_bad_cmd::HookToolCall& call);

}  // namespace dorv::block_bad_cmd_grind_caps
