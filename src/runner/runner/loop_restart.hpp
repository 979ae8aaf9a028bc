#pragma once
// After an interactive loop has finished, the offer to run it again: the finished run's files
// move into the loop folder's history, and the same command line runs again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include "common/error.hpp"

#include "core/launch_plan/records.hpp"
#include "core/selector/selector.hpp"

namespace dorv::runner {

// 0 "DONE"; 2 "iteration cap exhausted"; 3 "BLOCKED" ("blocked by agent"); 130 "interrupted"
// ("Interrupted by user"); anything else "exit" ("exit code N").
std::pair<std::string, std::optional<std::string>> loop_outcome_for_exit_code(std::int32_t code);

struct LoopRestartMenuState {
  std::string label;
  int selected = 0;  // 0 restart, 1 exit
};
enum class LoopRestartChoice { Restart, Exit };

LoopRestartMenuState loop_restart_menu_state(std::string label);
selector::ListView loop_restart_menu_view(const LoopRestartMenuState& state);
// Reads keys from `in_fd` and draws on `out_fd` (the terminal).
common::Result<LoopRestartChoice, common::IoError> run_loop_restart_menu(
    int in_fd, int out_fd, LoopRestartMenuState state);
common::Result<std::filesystem::path> archive_previous_loop_run(
    const std::filesystem::path& repo_root, const std::filesystem::path& done,
    const std::filesystem::path& blocked);
// `argv` is this process's own command line, run again on restart.
std::int32_t offer_loop_restart(std::int32_t exit_code,
                                const std::optional<launch_plan::LoopMarkers>& markers,
                                const std::vector<std::string>& argv);

}  // namespace dorv::runner
