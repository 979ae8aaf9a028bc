#pragma once
// The rm guard: the decision for one call of the session's `rm` shim (which real rm runs, with
// which arguments, or why the call is refused) and its line in the rm audit log.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include "common/error.hpp"

namespace dorv::rm_guard {

struct HandoffPlan {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Refuses "--no-preserve-root", the filesystem root, top-level folders, the home and its
// ancestors, the visible children of home, mount points, and a link named with a trailing
// separator (rm would empty the folder it points to); otherwise the handoff runs with the
// arguments unchanged.
common::Result<HandoffPlan> plan_shim_call(const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd,
                                           const std::optional<std::filesystem::path>& home,
                                           const std::optional<std::string>& path_env,
                                           const std::filesystem::path& shim_exe,
                                           const std::filesystem::path& handoff);

// Appends {"ts_ms","tool":"rm-shim","pid","args","handoff","exit_code","refusal"} to the rm audit
// log in the state directory's `logs` folder; failures are ignored.
void record_shim_call(const std::vector<std::string>& args, const std::optional<HandoffPlan>& plan,
                      int exit_code, const std::optional<std::string>& refusal);

}  // namespace dorv::rm_guard
