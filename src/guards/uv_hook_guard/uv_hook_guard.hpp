#pragma once
// The optional user script `~/.dorv/tools/hooks/uv_run_hook_guard.py` is run once per launch with
// `uv`, for the project about to be worked on, and waited for at most 8 seconds. Nothing it does
// changes the launch: its exit code is only traced and its output is not read.
#include <filesystem>
#include <functional>
#include <string_view>

namespace dorv::uv_hook_guard {

// `trace` receives the start-up trace lines as message texts without the prefix; pass none (or a
// no-op) when tracing is off.
void run_uv_hook_guard(const std::filesystem::path& project_root,
                       const std::function<void(std::string_view)>& trace);

}  // namespace dorv::uv_hook_guard
